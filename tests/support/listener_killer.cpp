/*
 * Finds a listening socket of another process through /proc and shuts it down. The port leads to
 * an inode in the process's TCP table, the inode to a descriptor number, and the number to a
 * duplicate that this process can act on. A step that fails ends in false.
 */
#include "listener_killer.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmoor::test {

namespace {

constexpr const char* TCP_LISTEN_STATE = "0A";

// The socket inode listening on `port` in the process's network namespace.
std::string listening_inode(pid_t pid, std::uint16_t port) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    char wanted_port[8];
    // The table writes ports as four upper-case hex digits, so 443 is looked for as "01BB".
    std::snprintf(wanted_port, sizeof wanted_port, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state == TCP_LISTEN_STATE && local.substr(local.find(':') + 1) == wanted_port)
            return inode;
    }
    return {};
}

int descriptor_of_inode(pid_t pid, const std::string& inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string wanted = "socket:[" + inode + "]";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        const std::string link = dir + "/" + entry->d_name;
        // The buffer is zeroed and one byte is held back because readlink adds no terminator. The
        // entries "." and ".." are not links, so they fail here and never reach `stoi`.
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && wanted == target) {
            found = std::stoi(entry->d_name);
            break;
        }
    }
    ::closedir(fds);
    return found;
}

}  // namespace

bool shut_down_listener(pid_t pid, std::uint16_t port) {
    const std::string inode = listening_inode(pid, port);
    const int target = inode.empty() ? -1 : descriptor_of_inode(pid, inode);
    if (target < 0) return false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    ::close(pidfd);
    if (copy < 0) return false;
    // The duplicate refers to the same open socket, so the shutdown takes effect in the other
    // process too; closing the duplicate alone would leave that listener running.
    const bool done = ::shutdown(copy, SHUT_RDWR) == 0;
    ::close(copy);
    return done;
}

}  // namespace quillmoor::test
