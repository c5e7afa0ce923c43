/*
 * measure: run one command and write its wall time, CPU times, peak
 * resident set and exit status to a file, as one line of key=value pairs.
 *
 *   measure -o RESULT [-n NOFILE] [-a CPULIST] [-g PROCS] [-f] -- PROGRAM ARGS...
 *
 * Why not let the Python runner wait4() the tool itself: on Linux the
 * peak resident set a child reports is at least that of the process image
 * it replaced at exec, and the runner is a Python interpreter of tens of
 * megabytes.  Forking from this small program keeps that floor below
 * what any of the measured tools uses on its own.  Why not /usr/bin/time:
 * it prints times in hundredths of a second, too coarse for removals
 * that take a few milliseconds.
 *
 * -n sets both the soft and the hard descriptor limit in the child only,
 * right before exec, so the limit does not disturb the runner.
 *
 * -a runs the child only on the CPUs of CPULIST, written as for taskset -c
 * ("3", "0-7", "0,2-5"), as taskset would, without an exec of its own in
 * between.
 *
 * -g moves the child into a cgroup before exec by writing its pid to
 * PROCS (that cgroup's cgroup.procs or, on v1, tasks), so the tool is
 * under the group's limits from its first instruction.
 *
 * -f counts the child's open descriptors (/proc/PID/fd) every millisecond
 * while it runs and reports the highest count seen; a peak shorter than
 * that can be missed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long tv_us(struct timeval tv)
{
	return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

static int count_fds(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
	DIR *d = opendir(path);
	if (!d)
		return -1;
	int n = 0;
	struct dirent *e;
	while ((e = readdir(d)))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

/* "0-3,6": every CPU named, ranges inclusive; nothing else is accepted. */
static int parse_cpus(const char *list, cpu_set_t *set)
{
	CPU_ZERO(set);
	const char *p = list;
	for (;;) {
		char *end;
		long lo = strtol(p, &end, 10), hi = lo;
		if (end == p || lo < 0)
			return -1;
		if (*end == '-') {
			p = end + 1;
			hi = strtol(p, &end, 10);
			if (end == p || hi < lo)
				return -1;
		}
		if (hi >= CPU_SETSIZE)
			return -1;
		for (long c = lo; c <= hi; c++)
			CPU_SET(c, set);
		if (*end == '\0')
			return CPU_COUNT(set) ? 0 : -1;
		if (*end != ',')
			return -1;
		p = end + 1;
	}
}

int main(int argc, char **argv)
{
	const char *out = NULL, *cgroup = NULL;
	const char *cpus = NULL;
	long nofile = -1;
	int opt, fds = 0;
	while ((opt = getopt(argc, argv, "+o:n:a:g:f")) != -1) {
		if (opt == 'o')
			out = optarg;
		else if (opt == 'n')
			nofile = strtol(optarg, NULL, 10);
		else if (opt == 'a')
			cpus = optarg;
		else if (opt == 'g')
			cgroup = optarg;
		else if (opt == 'f')
			fds = 1;
		else
			return 2;
	}
	if (!out || optind >= argc) {
		fprintf(stderr, "usage: measure -o RESULT [-n NOFILE] [-a CPULIST] [-g PROCS] [-f] -- PROGRAM ARGS...\n");
		return 2;
	}
	FILE *res = fopen(out, "w");
	if (!res) {
		perror(out);
		return 2;
	}

	long long t0 = now_ns();
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return 2;
	}
	if (pid == 0) {
		if (nofile >= 0) {
			struct rlimit rl = { (rlim_t)nofile, (rlim_t)nofile };
			if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
				perror("setrlimit");
				_exit(126);
			}
		}
		if (cpus) {
			cpu_set_t set;
			if (parse_cpus(cpus, &set) != 0) {
				fprintf(stderr, "measure: bad CPU list %s\n", cpus);
				_exit(126);
			}
			if (sched_setaffinity(0, sizeof set, &set) != 0) {
				perror("sched_setaffinity");
				_exit(126);
			}
		}
		if (cgroup) {
			FILE *g = fopen(cgroup, "w");
			if (!g || fprintf(g, "%d\n", (int)getpid()) < 0 || fclose(g) != 0) {
				perror(cgroup);
				_exit(126);
			}
		}
		execvp(argv[optind], argv + optind);
		fprintf(stderr, "measure: exec %s: %s\n", argv[optind], strerror(errno));
		_exit(127);
	}
	int status, maxfd = -1;
	struct rusage ru;
	for (;;) {
		pid_t got = wait4(pid, &status, fds ? WNOHANG : 0, &ru);
		if (got == pid)
			break;
		if (got < 0 && errno != EINTR) {
			perror("wait4");
			return 2;
		}
		if (got == 0) {
			int n = count_fds(pid);
			if (n > maxfd)
				maxfd = n;
			struct timespec pause = { 0, 1000 * 1000 };
			nanosleep(&pause, NULL);
		}
	}
	long long t1 = now_ns();

	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	fprintf(res, "wall_ns=%lld user_us=%lld sys_us=%lld maxrss_kb=%ld status=%d signal=%d maxfd=%d\n",
		t1 - t0, tv_us(ru.ru_utime), tv_us(ru.ru_stime), ru.ru_maxrss, code,
		WIFSIGNALED(status) ? WTERMSIG(status) : 0, maxfd);
	return fclose(res) == 0 ? 0 : 2;
}
