// SPDX-License-Identifier: MIT
// A client of an emulated node through umockdev's real preload (LD_PRELOAD, UMOCKDEV_DIR set by the test): opens
// NODE, makes ioctl 0x1234 on a word holding 41, then reads 4 bytes of the node, and prints what each returned:
//   ioctl RESULT ERRNO WORD
//   read COUNT BYTES
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        std::printf("open %d\n", errno);
        return 1;
    }
    unsigned word = 41;
    errno = 0;
    const int result = ioctl(fd, 0x1234, &word);
    std::printf("ioctl %d %d %u\n", result, result < 0 ? errno : 0, word);
    char bytes[5] = {};
    const ssize_t n = read(fd, bytes, 4);
    std::printf("read %zd %s\n", n, bytes);
    close(fd);
    return 0;
}
