// treeax: removes one directory with everything beneath it, after showing
// what it will destroy and asking for one key.
//
// This unit is compiled unchanged for every system; it speaks to the system
// only through the verbs of platform.h and a handful of C library functions.
// No heap, no exceptions, no standard containers: the 16-bit build has none.

#include "treeax.h"

using namespace plat;

char buffer[cwdmax];

const char *message1[] = {
    " \n\nTREEAX - remove a directory and everything beneath it\n",
    " Version 2.0 as of: 28 September 1990\n",
    " Questions and reports: the treeax developers, see the README\n",
    " Built on the treeax platform layer for DOS and UNIX\n",
};

// The examples use the separator of the system the tool runs on; a POSIX
// shell would eat the backslashes.
const char *message[] = {
    " \n\n\nCorrect Usage:   treeax <DIRNAME>\n\n",
    sep == '\\'
        ? " Example: treeax \\zok           Deletes all files and dirs under \\zok\n"
        : " Example: treeax /zok           Deletes all files and dirs under /zok\n",
    sep == '\\'
        ? " Example: treeax \\zok\\grelb     Deletes all files and dirs under \\zok\\grelb\n"
        : " Example: treeax /zok/grelb     Deletes all files and dirs under /zok/grelb\n",
    " \n\n TREEAX  comes with no warranty; it destroys what you confirm.\n",
    " Version 2.0, built 28 September 1990\n\n",
};

// The refusals; each is followed by the name as typed.
const char *message2[] = {
    "",
    "\n Name too long: ",
    "\n Will not remove . or ..: ",
    "\n Will not remove a root directory: ",
    "\n Wildcards are not allowed: ",
    "\n Separate names with \\ : ",
    "\n Not a directory: ",
    "\n Will not follow a symbolic link: ",
    "\n Not on the current drive: ",
};

void header()
{
    int i;

    for (i = 0; i < 4; i++)
        printf("%s", message1[i]);
}

// --- how messages show a name -----------------------------------------------
//
// A name may hold bytes that a terminal obeys instead of showing (moving the
// cursor, erasing, writing the clipboard), so a warning could show one name
// and confirm the removal of another. Where that can happen, a name that is
// not plainly printable is shown whole in the shell's $'...' form: pasted
// into a shell, it is exactly the name that would be removed.

// Length of the printable character that starts at p: 1 to 4 bytes of valid
// UTF-8 that encode neither a C0 or C1 control nor DEL; 0 for anything else.
static int printable(const unsigned char *p)
{
    unsigned c = p[0], cp, least;
    int n, i;

    if (c < 0x20 || c == 0x7f)
        return 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, cp = c & 0x1f, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, cp = c & 0x0f, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, cp = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    for (i = 1; i < n; i++) { // the terminator is no continuation byte
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f)
        return 0;
    return n;
}

// Whether name is shown as typed: nothing but printable characters, and not
// itself beginning like the quoted form.
int plain(const char *name)
{
    const unsigned char *p = (const unsigned char *)name;
    int n;

    if (!quotenames)
        return 1;
    if (p[0] == '$' && p[1] == '\'')
        return 0;
    for (; *p != 0; p += n)
        if ((n = printable(p)) == 0)
            return 0;
    return 1;
}

// Writes into out the inside of the quoted form of the characters of name
// that begin within its first n bytes: at most 4 * (n + 3) bytes and a
// terminator. Returns how many bytes of name they take.
static int quote(char *out, const char *name, int n)
{
    static const char hex[] = "0123456789abcdef";
    static const char letters[] = "abtnvfr"; // \a (7) to \r (13)
    const unsigned char *p = (const unsigned char *)name;
    int at = 0, len;

    while (p[at] != 0 && at < n) {
        unsigned c = p[at];
        if (c == '\\' || c == '\'') {
            *out++ = '\\';
            *out++ = (char)c;
            at++;
        } else if ((len = printable(p + at)) != 0) {
            while (len-- > 0)
                *out++ = (char)p[at++];
        } else if (c >= 7 && c <= 13) {
            *out++ = '\\';
            *out++ = letters[c - 7];
            at++;
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
            at++;
        }
    }
    *out = 0;
    return at;
}

// The form in which every message shows name; out has room for
// shownsize(strlen(name)) bytes.
void visible(char *out, const char *name)
{
    if (plain(name)) {
        strcpy(out, name);
        return;
    }
    out[0] = '$';
    out[1] = '\'';
    out += 2;
    quote(out, name, (int)strlen(name));
    out += strlen(out);
    out[0] = '\'';
    out[1] = 0;
}

// Prints name as visible() shows it, a piece at a time: a name refused for
// its length fits no buffer of ours.
void showname(const char *name)
{
    char piece[4 * (64 + 3) + 1];

    if (plain(name)) {
        printf("%s", name);
        return;
    }
    printf("%s", "$'");
    while (*name != 0) {
        name += quote(piece, name, 64);
        printf("%s", piece);
    }
    printf("%s", "'");
}

// Whether c occurs in s.
int has(const char *s, char c)
{
    for (; *s != 0; s++)
        if (*s == c)
            return 1;
    return 0;
}

// Where the path part of a name starts: after a drive prefix, if any.
int pathstart(const char *name)
{
    if (drives && name[0] != 0 && name[1] == ':')
        return 2;
    return 0;
}

// Drops trailing separators, so that "zok/" names zok itself and not what a
// link called zok leads to; a name of nothing but separators stays the root.
void trim(char *dir)
{
    int start = pathstart(dir);
    int len = (int)strlen(dir);

    while (len > start + 1 && dir[len - 1] == sep)
        dir[--len] = 0;
}

// Refusals that the text of the name alone decides. dir is trimmed in place.
int refuse(char *dir)
{
    int start, len, i;
    const char *last;

    for (i = 0; wild[i] != 0; i++)
        if (has(dir, wild[i]))
            return WHY_WILD;
    if (altsep != 0 && has(dir, altsep))
        return WHY_SLASH;
    trim(dir);
    start = pathstart(dir);
    len = (int)strlen(dir);
    if (len == start) // a bare drive prefix names that drive's current directory
        return start ? WHY_DOT : WHY_OK;
    if (len == start + 1 && dir[start] == sep)
        return WHY_ROOT;
    last = dir + start;
    for (i = start; i < len; i++)
        if (dir[i] == sep)
            last = dir + i + 1;
    if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
        return WHY_DOT;
    return WHY_OK;
}

// Cuts dir down to what follows its last separator, so that it leads from the
// target's parent to the target. A separator at position 0 is never looked
// at: an absolute name of one component stays whole and still names it.
void reduce(char *dir)
{
    int i, j = 0;

    for (i = (int)strlen(dir); i >= 1; i--) {
        if (dir[i] == sep) {
            do
                dir[j++] = dir[++i];
            while (dir[i] != 0);
            break;
        }
    }
}

// Empties the directory named by dir depth first and removes it. 0 only when
// the directory itself is gone; what becomes of single entries below is not
// reported, but any that stays keeps every directory above it, and so shows.
int treeax(const char *dir)
{
    struct ffblk ff_blk;
    int done;

    if (chdir(dir) != 0)
        return -1;
    done = findfirst("*.*", &ff_blk, 0xFF);
    while (!done) {
        if (ff_blk.ff_attrib & FA_RDONLY)
            chmod(ff_blk.ff_name, 0x180);
        if ((ff_blk.ff_attrib & FA_DIREC) && strcmp(ff_blk.ff_name, ".") != 0 &&
            strcmp(ff_blk.ff_name, "..") != 0)
            treeax(ff_blk.ff_name);
        if (!(ff_blk.ff_attrib & FA_DIREC))
            unlink(ff_blk.ff_name);
        done = findnext(&ff_blk);
    }
    chdir("..");
    return rmdir(dir) == 0 ? 0 : -1;
}

// Ends a run that was refused before anything was asked.
int refused(int why, const char *name)
{
    header();
    printf("%s", message2[why]);
    showname(name);
    printf("%s", " \n\n");
    return finish(255);
}

int main(int argc, char *argv[])
{
    char dir[pathmax];
    char shown[shownsize(pathmax)];
    char temp[shownsize(pathmax) + 100];
    struct ffblk ff_blk;
    struct dirmark spot;
    int why, ok;

    clrscr();
    if (argc != 2) {
        header();
        for (int i = 0; i < 5; i++)
            printf("%s", message[i]);
        return finish(255);
    }
    if (strlen(argv[1]) >= sizeof dir)
        return refused(WHY_LONG, argv[1]);
    strcpy(dir, argv[1]);
    why = refuse(dir);
    if (why != WHY_OK)
        return refused(why, argv[1]);

    why = findfirst(dir, &ff_blk, 0xFF) != 0 ? G_GONE : G_OK;
    findclose(&ff_blk);
    if (why == G_OK)
        why = guard(dir, &ff_blk);
    if (why == G_GONE) {
        header();
        visible(shown, argv[1]);
        printf("\n Unable to Locate Directory: %s \n\n", shown);
        return finish(255);
    }
    if (why == G_LINK)
        return refused(WHY_LINK, argv[1]);
    if (why == G_ROOT)
        return refused(WHY_ROOT, argv[1]);
    if (why == G_DRIVE)
        return refused(WHY_DRIVE, argv[1]);
    if (why == G_HERE)
        return refused(WHY_DOT, argv[1]);
    if (!(ff_blk.ff_attrib & FA_DIREC))
        return refused(WHY_NOTDIR, argv[1]);

    header();
    visible(shown, argv[1]);
    sprintf(temp, "\n\nWarning: This will destroy %s and the files and directories under it !\n\n",
            shown);
    printf("%s", temp);
    printf("%s", " Are you sure ? (Y/N) ");
    if (toupper(getche()) != 'Y')
        return finish(255);

    // From here on the working directory is ours to restore on every path.
    getcwd(buffer, sizeof buffer);
    // A closed target of one's own is opened up like a closed directory
    // inside it would be; guard() left dir the name just handed out.
    if (ff_blk.ff_attrib & FA_RDONLY)
        chmod(dir, 0x180);
    ok = chdir(dir) == 0 && mark(&spot) == 0 && chdir("..") == 0;
    if (ok) {
        reduce(dir);
        // The remover starts only at the very directory that was confirmed.
        ok = same(dir, &ff_blk, &spot) == 0 && deep(treeax, dir) == 0;
    }
    chdir(buffer);
    if (!ok) {
        printf("%s", "\n Error occurred in treeax\n\n");
        return finish(255);
    }
    printf("%s", "\n\n\n");
    return finish(0);
}
