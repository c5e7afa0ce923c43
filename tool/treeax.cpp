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
    printf("%s%s%s", message2[why], name, " \n\n");
    return finish(255);
}

int main(int argc, char *argv[])
{
    char dir[pathmax];
    char temp[pathmax + 100];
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
        printf("\n Unable to Locate Directory: %s \n\n", argv[1]);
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
    sprintf(temp, "\n\nWarning: This will destroy %s and the files and directories under it !\n\n",
            argv[1]);
    printf("%s", temp);
    printf("%s", " Are you sure ? (Y/N) ");
    if (toupper(getche()) != 'Y')
        return finish(255);

    // From here on the working directory is ours to restore on every path.
    getcwd(buffer, sizeof buffer);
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
