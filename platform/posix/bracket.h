// The removal bracket (bracket.cpp): what a removal gets of the machine.
#ifndef TREEAX_BRACKET_H
#define TREEAX_BRACKET_H


namespace plat {
namespace posix {

// How many workers and descriptors a removal gets: tests may set
// want_workers and want_budget (nonzero: used instead of the machine's;
// want_workers < 0 asks for none).
extern int want_workers, want_budget;
// The quota in a cgroup v2 cpu.max text ("max 100000", "150000 100000"),
// as whole CPUs rounded up; 0 when it sets none. CPUs are the affinity mask
// narrowed by this quota (v2 cpu.max, v1 cfs quota) on the way up.
int quota_cpus(const char *cpumax);

} // namespace posix
} // namespace plat

#endif
