// The reference verified copy that the copy benchmark measures quorvel against: for each source,
// the bytes are read (its cached pages dropped first), hashed with XXH64 and written to a ".part"
// file beside the destination, which is flushed to the device, its pages dropped, read back and
// hashed again; only equal hashes put it under its name (never over another file), and the
// folder is flushed. That is the durability and the proof of a verified copy, with nothing else.
//
//   verified_copy_ref plain|tuned DEST_FOLDER SOURCE...
//
// plain reads, hashes and writes one chunk after another. tuned reads on a thread of its own
// into a ring of four 4 MiB buffers, and starts the write-back of each chunk as soon as it is
// written, waiting for the one two places back, as a pipelined copy does.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#define CHUNK (4u << 20)
#define SLOTS 4

static void die(const char* what, const char* path) {
    fprintf(stderr, "verified_copy_ref: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

static void write_all(int fd, const unsigned char* data, size_t length, const char* path) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("write", path);
        }
        data += n;
        length -= (size_t)n;
    }
}

static size_t read_full(int fd, unsigned char* into, size_t length, const char* path) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, into + got, length - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("read", path);
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    return got;
}

static void copy_plain(int in, int out, XXH64_state_t* hash, unsigned char* buffer, const char* source,
                       const char* part) {
    for (;;) {
        size_t n = read_full(in, buffer, CHUNK, source);
        if (n == 0) break;
        XXH64_update(hash, buffer, n);
        write_all(out, buffer, n, part);
    }
}

struct Ring {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    unsigned char* memory[SLOTS];
    size_t length[SLOTS];
    int full[SLOTS];
    int in;
    const char* source;
};

static void* reader(void* arg) {
    struct Ring* ring = arg;
    for (unsigned long sequence = 0;; ++sequence) {
        unsigned slot = sequence % SLOTS;
        pthread_mutex_lock(&ring->lock);
        while (ring->full[slot]) pthread_cond_wait(&ring->changed, &ring->lock);
        pthread_mutex_unlock(&ring->lock);
        size_t n = read_full(ring->in, ring->memory[slot], CHUNK, ring->source);
        pthread_mutex_lock(&ring->lock);
        ring->length[slot] = n;
        ring->full[slot] = 1;
        pthread_cond_broadcast(&ring->changed);
        pthread_mutex_unlock(&ring->lock);
        if (n == 0) return NULL;
    }
}

static void copy_tuned(int in, int out, XXH64_state_t* hash, unsigned char* buffer, const char* source,
                       const char* part) {
    struct Ring ring = {.in = in, .source = source};
    pthread_mutex_init(&ring.lock, NULL);
    pthread_cond_init(&ring.changed, NULL);
    for (unsigned i = 0; i < SLOTS; ++i) ring.memory[i] = buffer + (size_t)i * CHUNK;
    pthread_t thread;
    if (pthread_create(&thread, NULL, reader, &ring) != 0) die("thread", source);
    off_t position = 0;
    for (unsigned long sequence = 0;; ++sequence) {
        unsigned slot = sequence % SLOTS;
        pthread_mutex_lock(&ring.lock);
        while (!ring.full[slot]) pthread_cond_wait(&ring.changed, &ring.lock);
        size_t n = ring.length[slot];
        pthread_mutex_unlock(&ring.lock);
        if (n == 0) break;
        XXH64_update(hash, ring.memory[slot], n);
        write_all(out, ring.memory[slot], n, part);
        sync_file_range(out, position, (off_t)n, SYNC_FILE_RANGE_WRITE);
        if (position >= 2 * (off_t)CHUNK)
            if (sync_file_range(out, position - 2 * (off_t)CHUNK, CHUNK,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                die("write-back", part);
        position += (off_t)n;
        pthread_mutex_lock(&ring.lock);
        ring.full[slot] = 0;
        pthread_cond_broadcast(&ring.changed);
        pthread_mutex_unlock(&ring.lock);
    }
    pthread_join(thread, NULL);
}

static uint64_t hash_back(const char* part, unsigned char* buffer) {
    int fd = open(part, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open", part);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    XXH64_state_t* hash = XXH64_createState();
    XXH64_reset(hash, 0);
    for (;;) {
        size_t n = read_full(fd, buffer, CHUNK, part);
        if (n == 0) break;
        XXH64_update(hash, buffer, n);
    }
    close(fd);
    uint64_t digest = XXH64_digest(hash);
    XXH64_freeState(hash);
    return digest;
}

int main(int argc, char** argv) {
    if (argc < 4 || (strcmp(argv[1], "plain") != 0 && strcmp(argv[1], "tuned") != 0)) {
        fprintf(stderr, "usage: verified_copy_ref plain|tuned DEST_FOLDER SOURCE...\n");
        return 2;
    }
    const int tuned = strcmp(argv[1], "tuned") == 0;
    const char* folder = argv[2];
    unsigned char* buffer = NULL;
    if (posix_memalign((void**)&buffer, 4096, (size_t)SLOTS * CHUNK) != 0) die("memory", "");
    int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) die("open", folder);
    char destination[4096], part[4200];
    for (int i = 3; i < argc; ++i) {
        const char* source = argv[i];
        const char* slash = strrchr(source, '/');
        snprintf(destination, sizeof destination, "%s/%s", folder, slash ? slash + 1 : source);
        snprintf(part, sizeof part, "%s.part", destination);

        int in = open(source, O_RDONLY | O_CLOEXEC);
        if (in < 0) die("open", source);
        (void)posix_fadvise(in, 0, 0, POSIX_FADV_DONTNEED);
        (void)posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
        int out = open(part, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) die("open", part);
        XXH64_state_t* hash = XXH64_createState();
        XXH64_reset(hash, 0);
        if (tuned) copy_tuned(in, out, hash, buffer, source, part);
        else copy_plain(in, out, hash, buffer, source, part);
        const uint64_t source_hash = XXH64_digest(hash);
        XXH64_freeState(hash);
        close(in);
        if (fsync(out) != 0) die("fsync", part);
        (void)posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
        close(out);

        if (hash_back(part, buffer) != source_hash) {
            fprintf(stderr, "verified_copy_ref: %s differs from %s\n", part, source);
            return 1;
        }
        if (renameat2(AT_FDCWD, part, AT_FDCWD, destination, RENAME_NOREPLACE) != 0) die("rename", part);
        if (fsync(folder_fd) != 0) die("fsync", folder);
    }
    close(folder_fd);
    free(buffer);
    return 0;
}
