// What the tool's unit offers beyond main, for its tests.
#ifndef TREEAX_TOOL_H
#define TREEAX_TOOL_H

#include "platform.h"

// Why a name is refused before anything is asked; index into message2.
enum {
    WHY_OK,
    WHY_LONG,
    WHY_DOT,
    WHY_ROOT,
    WHY_WILD,
    WHY_SLASH,
    WHY_NOTDIR,
    WHY_LINK,
    WHY_DRIVE
};

extern char buffer[];
extern const char *message[];
extern const char *message1[];
extern const char *message2[];

// Room for the form in which messages show a name of n bytes: a quoted name
// may take four bytes for each of its own, inside $' and '.
constexpr int shownsize(int n) { return plat::quotenames ? 4 * n + 4 : n + 1; }

void header();
int plain(const char *name);
void visible(char *out, const char *name);
void trim(char *dir);
int refuse(char *dir);
void reduce(char *dir);
int treeax(const char *dir);

#endif
