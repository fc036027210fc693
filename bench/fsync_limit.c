/* The machine's own limit for small durable files: THREADS threads between
 * them create COUNT files of SIZE bytes in DIR, each written and fdatasynced
 * before it is closed. With "dirsync", each file's entry is then made durable
 * by a sync of DIR that began after the entry was made, shared among the
 * threads that wait for one at the same time (one runs it for all that came
 * while the one before ran). Prints the files per second.
 *
 *   fsync_limit DIR COUNT [THREADS [SIZE [dirsync]]]
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* dir;
static long count, size;
static atomic_long next;
static char* data;
static int dirSync, dirFd = -1;

/* Syncs started and ended, and whether one runs now. */
static pthread_mutex_t syncLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t syncEnded = PTHREAD_COND_INITIALIZER;
static long syncsStarted, syncsEnded;
static int syncRunning;

static void sharedDirSync(void) {
    pthread_mutex_lock(&syncLock);
    long need = syncsStarted + 1; /* the first sync to begin from now on */
    while (syncsEnded < need) {
        if (syncRunning) {
            pthread_cond_wait(&syncEnded, &syncLock);
            continue;
        }
        syncRunning = 1;
        long mine = ++syncsStarted;
        pthread_mutex_unlock(&syncLock);
        if (fsync(dirFd) != 0) { perror("fsync"); exit(1); }
        pthread_mutex_lock(&syncLock);
        syncsEnded = mine;
        syncRunning = 0;
        pthread_cond_broadcast(&syncEnded);
    }
    pthread_mutex_unlock(&syncLock);
}

static void* worker(void* arg) {
    (void)arg;
    char path[4096];
    for (long i; (i = atomic_fetch_add(&next, 1)) < count;) {
        snprintf(path, sizeof path, "%s/f%ld", dir, i);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) { perror(path); exit(1); }
        for (long done = 0; done < size;) {
            ssize_t n = write(fd, data + done, (size_t)(size - done));
            if (n <= 0) { perror("write"); exit(1); }
            done += n;
        }
        if (fdatasync(fd) != 0) { perror("fdatasync"); exit(1); }
        close(fd);
        if (dirSync) sharedDirSync();
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) { fprintf(stderr, "usage: fsync_limit DIR COUNT [THREADS [SIZE [dirsync]]]\n"); return 2; }
    dir = argv[1];
    count = atol(argv[2]);
    int threads = argc > 3 ? atoi(argv[3]) : 64;
    size = argc > 4 ? atol(argv[4]) : 65536;
    dirSync = argc > 5 && strcmp(argv[5], "dirsync") == 0;
    if (dirSync && (dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) { perror(dir); return 1; }
    data = malloc((size_t)size);
    memset(data, 'x', (size_t)size);
    pthread_t t[1024];
    if (threads < 1 || threads > 1024) return 2;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, worker, NULL);
    for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%.1f\n", (double)count / s);
    return 0;
}
