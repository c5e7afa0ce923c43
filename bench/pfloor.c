/*
 * pfloor: the parallel speed floor of the benchmark, a bare remover that
 * runs one task per directory on N threads.  A task opens its directory
 * relative to its parent's descriptor, reads it in one pass, unlinks the
 * files it finds at once and queues a task for each subdirectory; the
 * last task to finish beneath a directory removes it from its parent.  No
 * stat, no safety checks, no prompt, and one descriptor per directory that
 * still has work beneath it, so it is not meant for very deep trees.
 *
 *   cc -O2 -pthread -o pfloor pfloor.c && ./pfloor [-j N] DIR
 *
 * N defaults to the number of CPUs the process may run on.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct task {
	struct task *parent;
	struct task *next;	/* on the queue */
	int fd;
	atomic_int pending;	/* 1 for its own pass + one per live child */
	char name[];
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static struct task *queue;
static int finished, failed;

static void push(struct task *t)
{
	pthread_mutex_lock(&mu);
	t->next = queue;
	queue = t;
	pthread_cond_signal(&cv);
	pthread_mutex_unlock(&mu);
}

/* Drops one hold on t; the last one removes the directory and climbs. */
static void release(struct task *t)
{
	while (t && atomic_fetch_sub(&t->pending, 1) == 1) {
		struct task *up = t->parent;
		close(t->fd);
		if (unlinkat(up ? up->fd : AT_FDCWD, t->name, AT_REMOVEDIR) != 0) {
			fprintf(stderr, "pfloor: rmdir %s: %s\n", t->name, strerror(errno));
			failed = 1;
		}
		if (!up) {
			pthread_mutex_lock(&mu);
			finished = 1;
			pthread_cond_broadcast(&cv);
			pthread_mutex_unlock(&mu);
		}
		free(t);
		t = up;
	}
}

static struct task *task_for(struct task *parent, const char *name)
{
	size_t n = strlen(name) + 1;
	struct task *t = malloc(sizeof *t + n);
	if (!t)
		return NULL;
	memcpy(t->name, name, n);
	t->parent = parent;
	t->fd = openat(parent ? parent->fd : AT_FDCWD, name,
		       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (t->fd < 0) {
		fprintf(stderr, "pfloor: open %s: %s\n", name, strerror(errno));
		failed = 1;
		free(t);
		return NULL;
	}
	atomic_init(&t->pending, 1);
	return t;
}

static void empty(struct task *t)
{
	char buf[32 * 1024];
	for (;;) {
		long n = getdents64(t->fd, buf, sizeof buf);
		if (n <= 0)
			break;
		for (long pos = 0; pos < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + pos);
			pos += d->d_reclen;
			const char *nm = d->d_name;
			if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0)))
				continue;
			if (d->d_type != DT_DIR) {
				if (unlinkat(t->fd, nm, 0) == 0)
					continue;
				if (d->d_type != DT_UNKNOWN || errno != EISDIR) {
					failed = 1;
					continue;
				}
			}
			atomic_fetch_add(&t->pending, 1);
			struct task *c = task_for(t, nm);
			if (c)
				push(c);
			else
				atomic_fetch_sub(&t->pending, 1);
		}
	}
	release(t);
}

static void *worker(void *arg)
{
	(void)arg;
	pthread_mutex_lock(&mu);
	for (;;) {
		while (!queue && !finished)
			pthread_cond_wait(&cv, &mu);
		if (!queue)
			break;
		struct task *t = queue;
		queue = t->next;
		pthread_mutex_unlock(&mu);
		empty(t);
		pthread_mutex_lock(&mu);
	}
	pthread_mutex_unlock(&mu);
	return NULL;
}

int main(int argc, char **argv)
{
	int jobs = 0, opt;
	while ((opt = getopt(argc, argv, "j:")) != -1) {
		if (opt != 'j')
			return 2;
		jobs = atoi(optarg);
	}
	if (optind != argc - 1) {
		fprintf(stderr, "usage: pfloor [-j N] DIR\n");
		return 2;
	}
	if (jobs <= 0) {
		cpu_set_t set;
		jobs = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
	}
	struct task *top = task_for(NULL, argv[optind]);
	if (!top)
		return 1;
	push(top);
	pthread_t *th = calloc((size_t)jobs, sizeof *th);
	for (int i = 1; i < jobs; i++)
		pthread_create(&th[i], NULL, worker, NULL);
	worker(NULL);
	for (int i = 1; i < jobs; i++)
		pthread_join(th[i], NULL);
	return failed;
}
