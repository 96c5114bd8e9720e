/*
 * Builds the sandbox in a fixed order: new namespaces, private mount propagation, a tmpfs on /run,
 * the resolver files, and last the loopback interface. The tmpfs has to precede the bind mounts
 * because their source files are written under /run. The first step that fails ends the setup with
 * its reason; steps already done stay in place.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hctest {
namespace {

// Reads errno, so it must run before another call can change it.
std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = Failed("SIOCGIFFLAGS lo");
  } else {
    // A new network namespace starts with lo down; the flags just read are kept and IFF_UP is
    // added.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = Failed("SIOCSIFFLAGS lo");
  }
  close(fd);
  return error;
}

}  // namespace

// Writes `content` to `path` and bind-mounts it over `target`.
bool BindFile(const char* path, const std::string& content, const char* target) {
  // A repeated call with the same path rewrites the file that an earlier mount already shows, then
  // stacks another mount on the target.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  return ok && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
}

std::string EnterSandbox() {
  if (geteuid() != 0) return "not running as root";
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Failed("unshare");
  // The new namespace inherits shared propagation; without this step later mounts could spread
  // back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Failed("mount --make-rprivate /");
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return Failed("mount tmpfs /run");
  }
  // Name lookups stay inside: the hosts file knows only localhost, and DNS
  // asks loopback, where nothing answers.
  if (!ReplaceResolvConf("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") ||
      !ReplaceHosts("127.0.0.1 localhost\n")) {
    return Failed("bind-mount /etc/resolv.conf and /etc/hosts");
  }
  return LoopbackUp();
}

bool ReplaceHosts(const std::string& content) {
  return BindFile("/run/test-hosts", content, "/etc/hosts");
}

bool ReplaceResolvConf(const std::string& content) {
  return BindFile("/run/test-resolv.conf", content, "/etc/resolv.conf");
}

}  // namespace hctest
