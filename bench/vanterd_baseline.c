/* The floor of what vanterd does to the file system, in plain C: take the
 * dot-lock with flock, read the scheduler file whole, write it back through
 * a temporary file (fsync, rename, fsync of the directory), release.
 * No parsing: the difference to vanterd is the cost of everything else. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char *what) {
    perror(what);
    exit(1);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DIR FILE\n", argv[0]);
        return 2;
    }
    const char *dir = argv[1], *file = argv[2];
    char lock[4096], tmp[4096];
    snprintf(lock, sizeof lock, "%s.lock", file);
    snprintf(tmp, sizeof tmp, "%s.tmp", file);
    if (mkdir(dir, 0700) != 0 && access(dir, F_OK) != 0) die("mkdir");

    int lfd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lfd < 0 || flock(lfd, LOCK_EX) != 0) die("lock");
    char pid[32];
    int n = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
    if (write(lfd, pid, (size_t)n) != n) die("write lock");

    char *data = NULL;
    size_t size = 0;
    int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) die("fstat");
        data = malloc((size_t)st.st_size + 1);
        ssize_t got;
        while ((got = read(fd, data + size, (size_t)st.st_size + 1 - size)) > 0) size += (size_t)got;
        close(fd);
    }
    int tfd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tfd < 0) die("open tmp");
    if (size && write(tfd, data, size) != (ssize_t)size) die("write tmp");
    if (fsync(tfd) != 0 || close(tfd) != 0) die("fsync tmp");
    if (rename(tmp, file) != 0) die("rename");
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    unlink(lock);
    flock(lfd, LOCK_UN);
    close(lfd);
    free(data);
    return 0;
}
