/*
 * measure: run one command and write its wall time, CPU times, peak
 * resident set and exit status to a file, as one line of key=value pairs.
 *
 *   measure -o RESULT [-n NOFILE] -- PROGRAM ARGS...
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
 */
#define _GNU_SOURCE
#include <errno.h>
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

int main(int argc, char **argv)
{
	const char *out = NULL;
	long nofile = -1;
	int opt;
	while ((opt = getopt(argc, argv, "+o:n:")) != -1) {
		if (opt == 'o')
			out = optarg;
		else if (opt == 'n')
			nofile = strtol(optarg, NULL, 10);
		else
			return 2;
	}
	if (!out || optind >= argc) {
		fprintf(stderr, "usage: measure -o RESULT [-n NOFILE] -- PROGRAM ARGS...\n");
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
		execvp(argv[optind], argv + optind);
		fprintf(stderr, "measure: exec %s: %s\n", argv[optind], strerror(errno));
		_exit(127);
	}
	int status;
	struct rusage ru;
	while (wait4(pid, &status, 0, &ru) < 0) {
		if (errno != EINTR) {
			perror("wait4");
			return 2;
		}
	}
	long long t1 = now_ns();

	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	fprintf(res, "wall_ns=%lld user_us=%lld sys_us=%lld maxrss_kb=%ld status=%d signal=%d\n",
		t1 - t0, tv_us(ru.ru_utime), tv_us(ru.ru_stime), ru.ru_maxrss, code,
		WIFSIGNALED(status) ? WTERMSIG(status) : 0);
	return fclose(res) == 0 ? 0 : 2;
}
