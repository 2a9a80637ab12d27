// Prints "FD TARGET" for each descriptor it was started with.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Walks /proc/self/fd and prints where each link points, leaving out the descriptor opendir opened
// for the walk itself.
int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 1;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                         sizeof target - 1);
    // readlink writes no terminator; if it fails, the target is printed empty.
    target[n > 0 ? n : 0] = '\0';
    std::printf("%d %s\n", fd, target);
  }
  closedir(dir);
  return 0;
}
