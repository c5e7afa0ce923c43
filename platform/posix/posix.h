// What the files of the POSIX backend share among themselves; nothing here
// is part of the verb contract.
#ifndef TREEAX_POSIX_H
#define TREEAX_POSIX_H

#include <sys/types.h>

namespace plat {
namespace posix {

} // namespace posix
} // namespace plat

#endif
