/*
 * floor: the least work a recursive remover can do on Linux, used only as
 * the speed floor of the benchmark.  It never stats: the type comes from
 * getdents64's d_type, and a DT_UNKNOWN entry is simply unlinked first and
 * treated as a directory if the kernel says it is one.  It keeps one
 * descriptor per level, so it is not meant for trees deeper than the
 * descriptor limit, and it has no prompt and no safety checks.
 *
 *   cc -O2 -o floor floor.c && ./floor DIR
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef DT_DIR
#define DT_UNKNOWN 0
#define DT_DIR 4
#endif

struct dent64 {
	uint64_t ino;
	int64_t off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

/* Large enough that a directory of a few thousand entries is read in one
 * call.  A single buffer serves every level: the names of subdirectories
 * are copied out before descending, so recursion never needs the batch it
 * came from, and a deep tree costs a few bytes per level, not a buffer. */
enum { BUF_SIZE = 64 * 1024 };
static char buf[BUF_SIZE];

static int failed;

static void complain(const char *what, const char *name)
{
	fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
	failed = 1;
}

static void empty_dir(int dfd);

static void remove_dir_at(int parent, const char *name)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		int fd = openat(parent, name,
				O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0) {
			complain("open", name);
			return;
		}
		empty_dir(fd);
		if (unlinkat(parent, name, AT_REMOVEDIR) == 0)
			return;
		/* Entries unlinked while the directory was being read could in
		 * principle make the kernel skip some; one more pass settles it. */
		if (errno != ENOTEMPTY)
			break;
	}
	complain("rmdir", name);
}

static void empty_dir(int dfd)
{
	for (;;) {
		long n = syscall(SYS_getdents64, dfd, buf, BUF_SIZE);
		if (n <= 0) {
			if (n < 0)
				complain("getdents64", "");
			break;
		}
		char *subdirs = NULL;
		size_t used = 0, cap = 0;
		for (long pos = 0; pos < n;) {
			struct dent64 *d = (struct dent64 *)(buf + pos);
			pos += d->reclen;
			const char *nm = d->name;
			if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0)))
				continue;
			if (d->type != DT_DIR) {
				if (unlinkat(dfd, nm, 0) == 0)
					continue;
				if (d->type != DT_UNKNOWN || errno != EISDIR) {
					complain("unlink", nm);
					continue;
				}
			}
			size_t len = strlen(nm) + 1;
			if (used + len > cap) {
				cap = cap ? 2 * cap + len : 256 + len;
				char *grown = realloc(subdirs, cap);
				if (!grown) {
					complain("realloc", nm);
					break;
				}
				subdirs = grown;
			}
			memcpy(subdirs + used, nm, len);
			used += len;
		}
		for (size_t at = 0; at < used; at += strlen(subdirs + at) + 1)
			remove_dir_at(dfd, subdirs + at);
		free(subdirs);
	}
	close(dfd);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: floor DIR\n");
		return 2;
	}
	remove_dir_at(AT_FDCWD, argv[1]);
	return failed;
}
