// SPDX-License-Identifier: BSD-2-Clause
// e2e-support.cc - child processes, the syslog socket, the private Postfix
// and Sendmail instances, the SMTP client and message helpers of the
// end-to-end tests; see e2e-support.h.
#include "e2e-support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

// Supports end-to-end tests that run real mail servers as root. A private Postfix (master started
// on a config in a temporary directory) or a private Sendmail (configuration built with m4, run in
// its own mount and UTS namespaces with /dev/log bound to a socket this process reads) relays all
// mail to Postfix's smtp-sink, which writes each message to a file. child forks and execs every
// helper with redirected standard streams and a parent-death signal. An instance's start() must
// succeed before sendmail(), flush() or delivered() are used. stop() ends the daemon and reaps
// what is left of its process group, which needs become_subreaper() so orphans come back to this
// process. Delivery is judged by polling: "status=sent" in Postfix's maillog or "stat=Sent" in
// captured syslog, together with empty queues; delivered() and the header helpers parse what
// smtp-sink stored.
extern char** environ;

namespace velmora_e2e {

namespace {

// The Postfix master is started from here; skip_reason checks that it exists.
constexpr const char* postfix_daemons = "/usr/lib/postfix/sbin";

// Uses the monotonic clock, so wall-clock changes do not shift a deadline.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Example: 1250 ms becomes {1, 250000000}. nanosleep writes the time still left back into ts, so a
// sleep cut short by a signal continues for the remainder.
void sleep_ms(int ms) {
    struct timespec ts {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Depth first: directory contents go before the directory. lstat does not follow symlinks, so a
// link is unlinked and not descended into. Errors are ignored, and a missing path returns at once.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str()); d != nullptr) {
            while (const struct dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") {
                    remove_tree(path + "/" + name);
                }
            }
            closedir(d);
        }
        (void)rmdir(path.c_str());
    } else {
        (void)unlink(path.c_str());
    }
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str()); d != nullptr) {
        while (const struct dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    // Sorted by name. smtp-sink names its files by time of day, so sink files come out oldest
    // first.
    std::sort(names.begin(), names.end());
    return names;
}

// Counts the files below path (queue directories nest by hash).
size_t count_files(const std::string& path) {
    size_t n = 0;
    for (const auto& name : list_dir(path)) {
        struct stat st;
        const std::string p = path + "/" + name;
        // An entry removed since the listing, for example a queue file the MTA just moved, is
        // skipped.
        if (lstat(p.c_str(), &st) != 0) {
            continue;
        }
        // Directories are counted by their contents, every other entry as one.
        n += S_ISDIR(st.st_mode) ? count_files(p) : 1;
    }
    return n;
}

// A single connect attempt to the port on 127.0.0.1. Success means a listener is there.
bool connectable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return ok;
}

// Tries every 20 ms until the port accepts, the deadline passes or proc exits. A daemon that died
// early fails at once instead of using the whole timeout.
bool wait_connectable(int port, child& proc, double seconds) {
    const double end = now() + seconds;
    while (now() < end) {
        if (connectable(port)) {
            return true;
        }
        if (!proc.running()) {
            return false;
        }
        sleep_ms(20);
    }
    return false;
}

// Reaps every process of the group `pgid` that has come back to us.
void reap_group(pid_t pgid, double seconds) {
    const double end = now() + seconds;
    for (;;) {
        // waitpid(-pgid) collects any child in that group. A negative result means none remain. A
        // pid means one was reaped, and the loop tries again at once. Zero means some are still
        // running.
        const pid_t p = waitpid(-pgid, nullptr, WNOHANG);
        if (p < 0) {
            return;  // none left
        }
        if (p == 0) {
            if (now() > end) {
                (void)kill(-pgid, SIGKILL);
                while (waitpid(-pgid, nullptr, 0) > 0) {
                }
                return;
            }
            sleep_ms(20);
        }
    }
}

std::string main_cf(const std::string& dir, int sink_port, const mta_options& opt) {
    std::ostringstream cf;
    cf << "compatibility_level = 3.6\n"
       << "config_directory = " << dir << "/etc\n"
       << "queue_directory = " << dir << "/queue\n"
       << "data_directory = " << dir << "/data\n"
       << "maillog_file = " << dir << "/maillog\n"
       << "maillog_file_prefixes = " << dir << "\n"
       << "mail_owner = postfix\n"
       << "setgid_group = postdrop\n"
       << "myhostname = mta.velmora.test\n"
       << "mydomain = velmora.test\n"
       << "myorigin = velmora.test\n"
       << "mydestination =\n"
       << "local_recipient_maps =\n"
       << "inet_interfaces = 127.0.0.1\n"
       << "inet_protocols = ipv4\n"
       << "mynetworks = 127.0.0.0/8\n"
       << "smtpd_relay_restrictions = permit_mynetworks, reject\n"
       << "relayhost = [127.0.0.1]:" << sink_port << "\n"
       << "smtp_host_lookup = native\n"
       << "disable_dns_lookups = yes\n"
       << "in_flow_delay = 0\n"
       << "smtpd_client_connection_count_limit = 0\n"
       << "smtpd_client_connection_rate_limit = 0\n"
       << "default_process_limit = 120\n"
       << "queue_run_delay = 1s\n"
       << "minimal_backoff_time = 1s\n"
       << "maximal_backoff_time = 2s\n"
       << "smtp_connection_cache_on_demand = yes\n"
       << "default_destination_concurrency_limit = 40\n";
    // postfix_milter turns the spec into Postfix syntax. The same list applies to mail from SMTP
    // and from the sendmail command, and an unreachable milter defers mail rather than passing it.
    if (!opt.milter.empty()) {
        const std::string spec = postfix_milter(opt.milter);
        cf << "smtpd_milters = " << spec << "\n"
           << "non_smtpd_milters = " << spec << "\n"
           << "milter_protocol = 6\n"
           << "milter_default_action = tempfail\n";
        if (opt.milter_timeout > 0) {
            cf << "milter_connect_timeout = " << opt.milter_timeout << "s\n"
               << "milter_command_timeout = " << opt.milter_timeout << "s\n"
               << "milter_content_timeout = " << opt.milter_timeout << "s\n";
        }
    }
    // The test's own lines are written after all of the above.
    for (const auto& line : opt.extra_main) {
        cf << line << "\n";
    }
    return cf.str();
}

std::string master_cf(int smtp_port) {
    // No chroot, so the instance needs nothing but its own directories.
    std::ostringstream cf;
    // smtpd listens only on the free loopback port chosen for this instance; every other service
    // uses local sockets.
    cf << "127.0.0.1:" << smtp_port << " inet n - n - - smtpd\n"
       << "pickup unix n - n 1 1 pickup\n"
       << "cleanup unix n - n - 0 cleanup\n"
       << "qmgr unix n - n 300 1 qmgr\n"
       << "rewrite unix - - n - - trivial-rewrite\n"
       << "bounce unix - - n - 0 bounce\n"
       << "defer unix - - n - 0 bounce\n"
       << "trace unix - - n - 0 bounce\n"
       << "verify unix - - n - 1 verify\n"
       << "flush unix n - n 1000? 0 flush\n"
       << "proxymap unix - - n - - proxymap\n"
       << "smtp unix - - n - - smtp\n"
       << "relay unix - - n - - smtp\n"
       << "showq unix n - n - - showq\n"
       << "error unix - - n - - error\n"
       << "retry unix - - n - - error\n"
       << "discard unix - - n - - discard\n"
       << "anvil unix - - n - 1 anvil\n"
       << "scache unix - - n - 1 scache\n"
       << "postlog unix-dgram n - n - 1 postlogd\n";
    return cf.str();
}

// The messages smtp-sink wrote into the directory `sink`, oldest first.
std::vector<std::string> sink_messages(const std::string& sink) {
    std::vector<std::string> messages;
    for (const auto& name : list_dir(sink)) {
        const std::string text = read_file(sink + "/" + name);
        // smtp-sink's own lines come first and end with its three-line
        // Received field; an empty line follows the message.
        size_t at = text.find("\nReceived: ");
        if (at == std::string::npos) {
            continue;
        }
        // Skips the rest of the Received line and then its continuation lines, those starting with
        // a tab or space. `at` ends on the newline before the message's first field.
        at = text.find('\n', at + 1);
        while (at != std::string::npos && at + 1 < text.size() &&
               (text[at + 1] == '\t' || text[at + 1] == ' ')) {
            at = text.find('\n', at + 1);
        }
        if (at == std::string::npos) {
            continue;
        }
        std::string m = text.substr(at + 1);
        // The file ends with the message and one more empty line. One newline is dropped, so
        // "...\n\n" becomes "...\n".
        if (m.size() >= 2 && m.compare(m.size() - 2, 2, "\n\n") == 0) {
            m.pop_back();
        }
        messages.push_back(std::move(m));
    }
    return messages;
}

}  // namespace

// An empty result means the tests can run. Otherwise it names the first requirement found missing:
// root, a binary or the postfix user.
std::string skip_reason() {
    if (geteuid() != 0) {
        return "needs root: a private Postfix instance starts its master as root";
    }
    for (const char* p : {"/usr/sbin/postfix", "/usr/sbin/smtp-sink", "/usr/sbin/sendmail",
                          "/usr/lib/postfix/sbin/master"}) {
        if (access(p, X_OK) != 0) {
            return std::string{"Postfix is not installed ("} + p + " missing)";
        }
    }
    if (getpwnam("postfix") == nullptr) {
        return "Postfix is not installed (no user postfix)";
    }
    return {};
}

void become_subreaper() {
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int free_port() {
    // Binds port 0 on loopback so the kernel picks a free port, reads the port back, and closes
    // the socket. Returns -1 if socket, bind or getsockname fails.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    int port = -1;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len) == 0) {
        port = ntohs(sin.sin_port);
    }
    ::close(fd);
    return port;
}

temp_dir::temp_dir(const char* base) {
    std::string tmpl = std::string{base} + "/velmora-e2e.XXXXXX";
    // mkdtemp replaces XXXXXX and creates the directory mode 0700. path_ stays empty on failure,
    // and the instances' start() checks for that. chmod opens it to other users, such as the
    // postfix user the daemons run as.
    if (mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        (void)chmod(tmpl.c_str(), 0755);
    }
}

temp_dir::~temp_dir() {
    if (!path_.empty()) {
        // Removes everything below, including files the MTAs left.
        remove_tree(path_);
    }
}

// Reads in binary mode. A missing file gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& text, int mode) {
    {
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        out << text;
        if (!out.flush()) {
            return false;
        }
    }
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool replace_file(const std::string& path, const std::string& text) {
    // Writes path.new and renames it over path. A reader of path sees either the old contents or
    // the new ones, never a partial file.
    const std::string tmp = path + ".new";
    return write_file(tmp, text) && rename(tmp.c_str(), path.c_str()) == 0;
}

std::string postfix_milter(const std::string& spec) {
    if (const size_t comma = spec.find(','); comma != std::string::npos) {
        return postfix_milter(spec.substr(0, comma)) + ", " +
               postfix_milter(spec.substr(comma + 1));
    }
    if (spec.rfind("inet:", 0) == 0) {
        const size_t at = spec.find('@');
        if (at != std::string::npos) {
            return "inet:" + spec.substr(at + 1) + ":" + spec.substr(5, at - 5);
        }
        // An inet spec without '@' is passed through unchanged.
        return spec;
    }
    if (spec.rfind("local:", 0) == 0) {
        return "unix:" + spec.substr(6);
    }
    return spec;
}

// ---- Child processes ----

bool child::start(const std::vector<std::string>& argv, const child_options& opt,
                  std::string* err) {
    // Any earlier process is stopped first, so each object owns at most one child.
    stop();
    std::vector<char*> args;
    for (const auto& a : argv) {
        // The pointers point into argv, which outlives the fork, and are used only by execve in
        // the child.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    for (const auto& e : opt.env) {
        // name keeps the '=' (for example "LD_LIBRARY_PATH="). An inherited entry is dropped only
        // on an exact name match, and "PATHX=..." is not dropped for "PATH=".
        const std::string name = e.substr(0, e.find('=') + 1);
        env_text.erase(std::remove_if(env_text.begin(), env_text.end(),
                                      [&](const std::string& x) { return x.rfind(name, 0) == 0; }),
                       env_text.end());
        env_text.push_back(e);
    }
    // The environment is built before fork, so between fork and execve the child only redirects,
    // runs setup and execs.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Taken before fork. If the test has died before the child sets its parent-death signal,
    // getppid no longer matches and the child exits 127 instead of living on.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *err = std::string{"fork: "} + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Dies with the test, whatever ends it.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        // The signal mask is inherited across fork and execve. Clearing it keeps a signal blocked
        // in the test from being blocked in the daemon, so SIGTERM can still stop it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An empty path means /dev/null. Output files are opened for appending, so stdout and
        // stderr can name the same file, as run() does. If open fails, the inherited descriptor
        // stays.
        auto redirect = [](const std::string& path, int fd, int flags) {
            const int f = open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
            if (f >= 0 && f != fd) {
                dup2(f, fd);
                ::close(f);
            }
        };
        redirect(opt.stdin_path, 0, O_RDONLY);
        redirect(opt.stdout_path, 1, O_WRONLY | O_CREAT | O_APPEND);
        redirect(opt.stderr_path, 2, O_WRONLY | O_CREAT | O_APPEND);
        // setup runs in the child after the redirects and before exec. A false result exits with
        // 126, and a failed exec with 127 after a message on the redirected stderr.
        if (opt.setup && !opt.setup()) {
            _exit(126);
        }
        execve(args[0], args.data(), envp.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    pid_ = pid;
    // -1 until the child has been reaped.
    status_ = -1;
    return true;
}

bool child::running() {
    if (pid_ <= 0) {
        return false;
    }
    int st = 0;
    // A non-blocking check. On exit the raw wait status is kept. ECHILD means another waitpid
    // already collected the child, and the status stays -1.
    const pid_t p = waitpid(pid_, &st, WNOHANG);
    if (p == pid_ || (p < 0 && errno == ECHILD)) {
        status_ = p == pid_ ? st : -1;
        pid_ = -1;
        return false;
    }
    return true;
}

// Polls every 10 ms. Returns false at the deadline and leaves the child running. *status is
// written only when the child has ended.
bool child::wait(double seconds, int* status) {
    const double end = now() + seconds;
    while (running()) {
        if (now() > end) {
            return false;
        }
        sleep_ms(10);
    }
    if (status != nullptr) {
        *status = status_;
    }
    return true;
}

// With no child, returns the status recorded last. Otherwise it sends sig, allows `grace` seconds,
// then sends SIGKILL and waits blocking. The result is a raw wait status, or -1 if none was
// collected.
int child::stop(int sig, double grace) {
    if (pid_ <= 0) {
        return status_;
    }
    (void)kill(pid_, sig);
    if (!wait(grace, nullptr)) {
        (void)kill(pid_, SIGKILL);
        int st = 0;
        if (waitpid(pid_, &st, 0) == pid_) {
            status_ = st;
        }
        pid_ = -1;
    }
    return status_;
}

// stdout and stderr go into one temporary file. stdin comes from a file when text is given, and
// from /dev/null otherwise. Returns the raw wait status, or -1 when the child could not start or
// was killed at the deadline. *out gets the output, or the start error.
int run(const std::vector<std::string>& argv, std::string* out, double seconds,
        const std::string& stdin_text) {
    temp_dir tmp;
    child_options opt;
    opt.stdout_path = tmp / "out";
    opt.stderr_path = tmp / "out";
    if (!stdin_text.empty()) {
        opt.stdin_path = tmp / "in";
        if (!write_file(opt.stdin_path, stdin_text)) {
            return -1;
        }
    }
    child c;
    std::string err;
    if (!c.start(argv, opt, &err)) {
        if (out != nullptr) {
            *out = err;
        }
        return -1;
    }
    int status = -1;
    const bool ended = c.wait(seconds, &status);
    if (!ended) {
        c.stop(SIGKILL, 5);
    }
    if (out != nullptr) {
        *out = read_file(tmp / "out");
    }
    return ended ? status : -1;
}

// ---- Syslog ----

syslog_capture::~syslog_capture() {
    // The reader sees stop_ within one 100 ms poll. It is joined before the descriptor is closed
    // so it never reads a closed socket, and the socket file is removed afterwards.
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

bool syslog_capture::start(const std::string& path, std::string* err) {
    path_ = path;
    // A datagram socket, matching the way syslog() sends to /dev/log. snprintf cuts a path longer
    // than sun_path.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
        *err = std::string{"syslog socket: "} + std::strerror(errno);
        return false;
    }
    (void)chmod(path.c_str(), 0666);
    // poll times out every 100 ms so the thread checks stop_ regularly. Each datagram is stored as
    // one line; a datagram longer than 8192 bytes is cut to that size by recv.
    reader_ = std::thread([this] {
        char buf[8192];
        while (!stop_) {
            struct pollfd pfd {
                fd_, POLLIN, 0
            };
            if (poll(&pfd, 1, 100) != 1) {
                continue;
            }
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                std::lock_guard<std::mutex> guard{lock_};
                lines_.emplace_back(buf, static_cast<size_t>(n));
            }
        }
    });
    return true;
}

std::vector<std::string> syslog_capture::lines() const {
    // Returns a copy made under the lock, since the reader thread appends at the same time.
    std::lock_guard<std::mutex> guard{lock_};
    return lines_;
}

bool syslog_capture::contains(const std::string& text) const {
    return count(text) > 0;
}

// Counts lines that contain text, not occurrences; a line containing it twice counts once.
size_t syslog_capture::count(const std::string& text) const {
    std::lock_guard<std::mutex> guard{lock_};
    size_t n = 0;
    for (const auto& l : lines_) {
        n += l.find(text) != std::string::npos;
    }
    return n;
}

// Checks every 20 ms, and once more after the deadline so a line that came in at the end is not
// missed.
bool syslog_capture::wait_for(const std::string& text, double seconds) const {
    const double end = now() + seconds;
    while (now() < end) {
        if (contains(text)) {
            return true;
        }
        usleep(20000);
    }
    return contains(text);
}

// Runs in the child through setup. Unsharing the mount namespace and making / private keeps every
// mount below invisible to the host. The real /dev is bound at olddev so its nodes can be bound
// into a new tmpfs /dev, and /dev/log becomes the capture socket. Only the /dev/log bind decides
// the result; the other node binds and the symlinks are best effort.
bool enter_private_dev(const std::string& olddev, const std::string& devlog) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/dev", olddev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
        return false;
    }
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string target = std::string{"/dev/"} + name;
        // A bind mount needs an existing target, so an empty file is created first.
        const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd >= 0) {
            close(fd);
        }
        (void)mount((olddev + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    (void)symlink("/proc/self/fd", "/dev/fd");
    (void)symlink("/proc/self/fd/0", "/dev/stdin");
    (void)symlink("/proc/self/fd/1", "/dev/stdout");
    (void)symlink("/proc/self/fd/2", "/dev/stderr");
    const int fd = open("/dev/log", O_CREAT | O_WRONLY, 0666);
    if (fd >= 0) {
        close(fd);
    }
    const bool ok = mount(devlog.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
    (void)umount2(olddev.c_str(), MNT_DETACH);
    return ok;
}

// ---- The MTAs ----

const char* mta_name(mta_kind kind) {
    return kind == mta_kind::postfix ? "postfix" : "sendmail";
}

// GoogleTest uses this to print an mta_kind parameter, so test names show "postfix" or "sendmail".
void PrintTo(mta_kind kind, std::ostream* os) {
    *os << mta_name(kind);
}

std::string mta_skip_reason(mta_kind kind) {
    // Both hand their mail to Postfix's smtp-sink.
    std::string why = skip_reason();
    if (!why.empty() || kind == mta_kind::postfix) {
        return why;
    }
    const std::string root = sendmail_root();
    // Both files must be readable inside the unpacked root.
    for (const char* p : {"/usr/libexec/sendmail/sendmail", "/usr/share/sendmail/cf/m4/cf.m4"}) {
        if (access((root + p).c_str(), R_OK) != 0) {
            return "Sendmail is not unpacked in " + root + " (scripts/fetch-sendmail does it)";
        }
    }
    if (access("/usr/bin/m4", X_OK) != 0) {
        return "m4 is not installed";
    }
    return {};
}

std::unique_ptr<mta_instance> make_mta(mta_kind kind) {
    if (kind == mta_kind::postfix) {
        return std::make_unique<postfix_instance>();
    }
    return std::make_unique<sendmail_instance>();
}

// Steps in order: directories, queue ownership, configuration, smtp-sink and the master. A failure
// stops at the step that failed and writes a message to *err.
bool postfix_instance::start(const mta_options& opt, std::string* err) {
    const std::string& d = dir_.path();
    if (d.empty()) {
        *err = "cannot make a temporary directory";
        return false;
    }
    smtp_port_ = free_port();
    // A relay_port above 0 hands mail to an existing listener, such as another instance, and no
    // sink is started for this instance.
    sink_port_ = opt.relay_port > 0 ? opt.relay_port : free_port();
    for (const char* sub : {"etc", "queue", "data", "sink"}) {
        if (mkdir((d + "/" + sub).c_str(), 0755) != 0) {
            *err = std::string{"mkdir "} + sub + ": " + std::strerror(errno);
            return false;
        }
    }
    const struct passwd* pw = getpwnam("postfix");
    const struct group* gr = getgrnam("postdrop");
    if (pw == nullptr || gr == nullptr) {
        *err = "no postfix user or postdrop group";
        return false;
    }
    // The queue as Postfix's own installation lays it out (postfix-files).
    struct queue_dir {
        const char* name;
        bool postdrop;
        mode_t mode;
    };
    constexpr queue_dir queue_dirs[] = {
        {"active", false, 0700}, {"bounce", false, 0700},   {"corrupt", false, 0700},
        {"defer", false, 0700},  {"deferred", false, 0700}, {"flush", false, 0700},
        {"hold", false, 0700},   {"incoming", false, 0700}, {"private", false, 0700},
        {"saved", false, 0700},  {"trace", false, 0700},    {"maildrop", true, 0730},
        {"public", true, 0710},
    };
    for (const auto& q : queue_dirs) {
        const std::string p = d + "/queue/" + q.name;
        // chmod after mkdir because the umask can clear bits of mkdir's mode: 0730 with umask 022
        // would become 0710. A gid of -1 leaves the group unchanged; only maildrop and public get
        // postdrop.
        if (mkdir(p.c_str(), q.mode) != 0 || chmod(p.c_str(), q.mode) != 0 ||
            chown(p.c_str(), pw->pw_uid, q.postdrop ? gr->gr_gid : static_cast<gid_t>(-1)) != 0) {
            *err = "cannot make " + p + ": " + std::strerror(errno);
            return false;
        }
    }
    // data goes to the postfix user with mode 0700. sink goes to postfix because smtp-sink runs
    // with -u postfix and writes there.
    if (mkdir((d + "/queue/pid").c_str(), 0755) != 0 ||
        chown((d + "/data").c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        chmod((d + "/data").c_str(), 0700) != 0 ||
        chown((d + "/sink").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *err = "cannot hand the data directories to the postfix user";
        return false;
    }
    if (!write_file(d + "/etc/main.cf", main_cf(d, sink_port_, opt)) ||
        !write_file(d + "/etc/master.cf", master_cf(smtp_port_))) {
        *err = "cannot write the Postfix configuration";
        return false;
    }
    if (opt.relay_port == 0) {
        child_options so;
        so.stderr_path = d + "/sink.log";
        // smtp-sink writes each message it receives to a file in sink named by the time of day,
        // listens on the sink port, and logs to sink.log.
        if (!sink_.start({"/usr/sbin/smtp-sink", "-u", "postfix", "-d", d + "/sink/%H%M%S.",
                          "127.0.0.1:" + std::to_string(sink_port_), "256"},
                         so, err) ||
            !wait_connectable(sink_port_, sink_, 10)) {
            *err = "smtp-sink did not start: " + read_file(d + "/sink.log");
            return false;
        }
    }
    child_options mo;
    mo.stderr_path = d + "/master.log";
    // The master reads the private config directory. It counts as started once the smtpd port
    // accepts within 20 s. A failure report adds master.log and the maillog.
    if (!master_.start({std::string{postfix_daemons} + "/master", "-c", d + "/etc"}, mo, err) ||
        !wait_connectable(smtp_port_, master_, 20)) {
        *err = "the Postfix master did not start: " + read_file(d + "/master.log") + log();
        return false;
    }
    return true;
}

void postfix_instance::stop() {
    // Taken before stop(), which sets pid_ to -1; reap_group needs it as the group id.
    const pid_t master = master_.pid();
    if (master > 0) {
        // The master stops the processes of its group and then itself; those
        // it leaves come back to us as their reaper.
        master_.stop(SIGTERM, 10);
        reap_group(master, 10);
    }
    sink_.stop(SIGTERM, 5);
}

std::string postfix_instance::log() const {
    return read_file(dir_ / "maillog");
}

// Counts every "status=sent" in the whole maillog, so the count covers every delivery since the
// instance started.
size_t postfix_instance::sent_count() const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("status=sent"); at != std::string::npos;
         at = text.find("status=sent", at + 1)) {
        ++n;
    }
    return n;
}

bool postfix_instance::queue_empty() const {
    // Counts files at any depth in each queue, since Postfix can nest queue files in hash
    // subdirectories.
    for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"}) {
        if (count_files(dir_ / ("queue/" + std::string{q})) != 0) {
            return false;
        }
    }
    return true;
}

// Both conditions must hold at the same poll: at least n sends logged and nothing left in the
// queues. Polls every 50 ms and returns false at the deadline.
bool mta_instance::wait_delivered(size_t n, double seconds) const {
    const double end = now() + seconds;
    while (now() < end) {
        if (sent_count() >= n && queue_empty()) {
            return true;
        }
        sleep_ms(50);
    }
    return false;
}

std::vector<std::string> postfix_instance::delivered() const {
    return sink_messages(dir_ / "sink");
}

int postfix_instance::sendmail(const std::string& from, const std::string& to,
                               const std::string& message, std::string* out) const {
    // Postfix's sendmail command on this instance's configuration. -f sets the envelope sender, -i
    // keeps a lone "." line from ending the message, and the message arrives on stdin.
    return run({"/usr/sbin/sendmail", "-C", config_dir(), "-f", from, "-i", to}, out, 60, message);
}

void postfix_instance::flush() const {
    (void)run({"/usr/sbin/postqueue", "-c", config_dir(), "-f"}, nullptr, 30);
}

// ---- A private Sendmail ----

std::string sendmail_root() {
    const char* dir = std::getenv("VELMORA_SENDMAIL_DIR");
    // A non-empty environment variable overrides the default unpack root.
    return dir != nullptr && dir[0] != '\0' ? dir : "/var/cache/velmora-sendmail/root";
}

std::string sendmail_host(int smtp_port) {
    // Putting the port in the name gives each instance its own: port 2525 gives
    // mta-2525.velmora.test, and short name mta-2525.
    return "mta-" + std::to_string(smtp_port) + ".velmora.test";
}

std::string sendmail_mc(const std::string& dir, int smtp_port, int relay_port,
                        const mta_options& opt) {
    std::ostringstream mc;
    mc << "divert(-1)\n"
       << "# A private Sendmail relaying everything to 127.0.0.1:" << relay_port << "\n"
       << "divert(0)dnl\n"
       << "OSTYPE(`linux')dnl\n"
       << "define(`confDOMAIN_NAME', `" << sendmail_host(smtp_port) << "')dnl\n"
       << "define(`QUEUE_DIR', `" << dir << "/queue')dnl\n"
       << "define(`confPID_FILE', `" << dir << "/sendmail.pid')dnl\n"
       << "define(`STATUS_FILE', `')dnl\n"
       << "define(`ALIAS_FILE', `')dnl\n"
       << "define(`HELP_FILE', `')dnl\n"
       << "define(`confHOSTS_FILE', `" << dir << "/etc/hosts')dnl\n"
       << "define(`confSERVICE_SWITCH_FILE', `" << dir << "/etc/service.switch')dnl\n"
       << "define(`confDONT_PROBE_INTERFACES', `True')dnl\n"
       << "define(`confDELIVERY_MODE', `background')dnl\n"
       << "define(`confLOG_LEVEL', `9')dnl\n"
       << "define(`confTO_IDENT', `0s')dnl\n"
       << "define(`confMIN_QUEUE_AGE', `0')dnl\n"
       // A busy build machine must not make it queue or refuse mail.
       << "define(`confQUEUE_LA', `1000')dnl\n"
       << "define(`confREFUSE_LA', `1000')dnl\n"
       << "define(`confMAX_DAEMON_CHILDREN', `0')dnl\n"
       << "define(`SMART_HOST', `relay:[127.0.0.1]')dnl\n"
       << "define(`RELAY_MAILER_ARGS', `TCP $h " << relay_port << "')dnl\n"
       << "define(`ESMTP_MAILER_ARGS', `TCP $h " << relay_port
       << "')dnl\n"
       // No milter macro lines: velmora asks for the macros it reads.
       << "FEATURE(`nocanonify')dnl\n"
       << "FEATURE(`accept_unresolvable_domains')dnl\n"
       << "FEATURE(`no_default_msa')dnl\n"
       << "DAEMON_OPTIONS(`Family=inet, Addr=127.0.0.1, Port=" << smtp_port << ", Name=MTA')dnl\n";
    // When milter_timeout is set, every stage gets it: 5 gives "C:5s;S:5s;R:5s;E:5s". Otherwise
    // the fixed string is used.
    const std::string timeouts = opt.milter_timeout > 0
                                     ? "C:" + std::to_string(opt.milter_timeout) +
                                           "s;S:" + std::to_string(opt.milter_timeout) +
                                           "s;R:" + std::to_string(opt.milter_timeout) +
                                           "s;E:" + std::to_string(opt.milter_timeout) + "s"
                                     : "C:10s;S:30s;R:30s;E:5m";
    std::istringstream specs{opt.milter};
    int n = 0;
    // Specs are split at commas and their leading spaces removed, so "a, b" gives a and b, named
    // filter0 and filter1. Empty parts are skipped, and specs are used as given, with no
    // translation.
    for (std::string spec; std::getline(specs, spec, ',');) {
        spec.erase(0, spec.find_first_not_of(' '));
        if (!spec.empty()) {
            // F=T: a filter that cannot be reached fails the message temporarily.
            mc << "INPUT_MAIL_FILTER(`filter" << n++ << "', `S=" << spec << ", F=T, T=" << timeouts
               << "')dnl\n";
        }
    }
    for (const auto& line : opt.extra_mc) {
        mc << line << "\n";
    }
    // The test's extra lines are written before this final mailer line.
    mc << "MAILER(`smtp')dnl\n";
    return mc.str();
}

// Steps in order: directories, an unprivileged copy of the binary, the .mc and host files, the m4
// run, the syslog socket, smtp-sink, then the daemon in its own namespaces.
bool sendmail_instance::start(const mta_options& opt, std::string* err) {
    const std::string& d = dir_.path();
    if (d.empty()) {
        *err = "cannot make a temporary directory";
        return false;
    }
    const std::string root = sendmail_root();
    smtp_port_ = free_port();
    sink_port_ = opt.relay_port > 0 ? opt.relay_port : free_port();
    // olddev is the mount point where the daemon's namespace keeps the real /dev while building
    // its own.
    for (const char* sub : {"etc", "queue", "sink", "olddev"}) {
        if (mkdir((d + "/" + sub).c_str(), 0755) != 0) {
            *err = std::string{"mkdir "} + sub + ": " + std::strerror(errno);
            return false;
        }
    }
    const struct passwd* pw = getpwnam("postfix");
    // The queue is 0700. sink belongs to postfix because smtp-sink drops to that user.
    if (pw == nullptr || chmod((d + "/queue").c_str(), 0700) != 0 ||
        chown((d + "/sink").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *err = "cannot prepare the queue and sink directories";
        return false;
    }
    const std::string host = sendmail_host(smtp_port_);
    const std::string short_name = host.substr(0, host.find('.'));
    // The packaged binary is set-group-id: a copy without the bit.
    const std::string binary = read_file(root + "/usr/libexec/sendmail/sendmail");
    const std::string mc = d + "/etc/sendmail.mc";
    if (binary.empty() || !write_file(d + "/sendmail", binary, 0755) ||
        !write_file(mc, sendmail_mc(d, smtp_port_, sink_port_, opt)) ||
        !write_file(d + "/etc/hosts",
                    "127.0.0.1 " + sendmail_host(smtp_port_) + " " + short_name + " localhost\n") ||
        !write_file(d + "/etc/service.switch", "hosts files\naliases files\n")) {
        *err = "cannot write the Sendmail files";
        return false;
    }
    {
        child m4;
        child_options o;
        // m4 prints sendmail.cf on stdout. _CF_DIR_ points it at the unpacked cf tree. A nonzero
        // exit or a run past 30 s fails the start.
        o.stdout_path = d + "/etc/sendmail.cf";
        o.stderr_path = d + "/m4.log";
        int status = -1;
        if (!m4.start({"/usr/bin/m4", "-D_CF_DIR_=" + root + "/usr/share/sendmail/cf/",
                       root + "/usr/share/sendmail/cf/m4/cf.m4", mc},
                      o, err) ||
            !m4.wait(30, &status) || status != 0) {
            *err = "m4 failed on sendmail.mc: " + read_file(d + "/m4.log");
            return false;
        }
    }
    // Started before the daemon so its first log lines are captured.
    if (!syslog_.start(d + "/syslog", err)) {
        return false;
    }
    if (opt.relay_port == 0) {
        child_options so;
        so.stderr_path = d + "/sink.log";
        if (!sink_.start({"/usr/sbin/smtp-sink", "-u", "postfix", "-d", d + "/sink/%H%M%S.",
                          "127.0.0.1:" + std::to_string(sink_port_), "256"},
                         so, err) ||
            !wait_connectable(sink_port_, sink_, 10)) {
            *err = "smtp-sink did not start: " + read_file(d + "/sink.log");
            return false;
        }
    }
    child_options o;
    o.stderr_path = d + "/daemon.log";
    o.stdout_path = d + "/daemon.log";
    // The copied binary loads libraries from the unpacked root.
    o.env.push_back("LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu");
    const std::string olddev = d + "/olddev";
    const std::string devlog = d + "/syslog";
    const std::string hosts = d + "/etc/hosts";
    // Runs in the child before exec; if any step fails, the child exits 126 and the daemon never
    // starts.
    o.setup = [olddev, devlog, hosts, short_name] {
        // A process group of its own (its children stay in it), and the
        // host name the private /etc/hosts qualifies.
        return setsid() > 0 && unshare(CLONE_NEWUTS) == 0 &&
               sethostname(short_name.data(), short_name.size()) == 0 &&
               enter_private_dev(olddev, devlog) &&
               mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    };
    // -bD runs the daemon in the foreground, so this child is the daemon itself, and -q5s runs the
    // queue every 5 seconds. Ready means the SMTP port accepts within 30 s.
    if (!daemon_.start({d + "/sendmail", "-C", d + "/etc/sendmail.cf", "-bD", "-q5s"}, o, err) ||
        !wait_connectable(smtp_port_, daemon_, 30)) {
        *err = "Sendmail did not start: " + read_file(d + "/daemon.log") + log();
        return false;
    }
    return true;
}

void sendmail_instance::stop() {
    // The daemon called setsid, so its pid is also its process group id, which reap_group uses.
    const pid_t daemon = daemon_.pid();
    if (daemon > 0) {
        // The daemon stops its children on SIGTERM; those left come back to
        // us as their reaper.
        daemon_.stop(SIGTERM, 10);
        reap_group(daemon, 10);
    }
    sink_.stop(SIGTERM, 5);
}

std::string sendmail_instance::log() const {
    std::string text;
    // Joins the captured datagrams, one per line.
    for (const auto& line : syslog_.lines()) {
        text += line + "\n";
    }
    return text;
}

size_t sendmail_instance::sent_count() const {
    // Counts captured lines containing "stat=Sent".
    return syslog_.count("stat=Sent");
}

bool sendmail_instance::queue_empty() const {
    for (const auto& name : list_dir(dir_ / "queue")) {
        // Queue, data and temporary files of a message.
        if (name.size() > 2 && name[1] == 'f' && std::strchr("dqt", name[0]) != nullptr) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> sendmail_instance::delivered() const {
    return sink_messages(dir_ / "sink");
}

// ---- SMTP ----

smtp_session::~smtp_session() {
    close();
}

bool smtp_session::open(int port, std::string* err) {
    // Any open connection is quit first.
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *err = std::string{"socket: "} + std::strerror(errno);
        return false;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        *err = std::string{"connect: "} + std::strerror(errno);
        close();
        return false;
    }
    const int one = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A 120 s receive timeout makes a silent server's recv fail instead of blocking the test for
    // good.
    const timeval tv{120, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Needs the 220 greeting and a 250 to EHLO. On failure *err holds the last reply.
    if (read_reply() != 220 || command("EHLO client.velmora.test") != 250) {
        *err = "greeting failed: " + reply_;
        close();
        return false;
    }
    return true;
}

void smtp_session::close() {
    if (fd_ >= 0) {
        // QUIT is sent without waiting for the reply. MSG_NOSIGNAL turns a closed peer into an
        // error instead of SIGPIPE.
        const std::string quit = "QUIT\r\n";
        (void)::send(fd_, quit.data(), quit.size(), MSG_NOSIGNAL);
        ::close(fd_);
        fd_ = -1;
    }
    // Unread bytes must not carry over into the next connection.
    buf_.clear();
}

// Reads until a line whose fourth character is not '-', the last line of a reply, and returns its
// three-digit code. Example: "250-a" then "250 b" gives 250, and reply_ holds both lines, each
// ending in "\n". Bytes after that line stay in buf_ for the next call.
int smtp_session::read_reply() {
    reply_.clear();
    for (;;) {
        const size_t eol = buf_.find("\r\n");
        if (eol != std::string::npos) {
            const std::string line = buf_.substr(0, eol);
            buf_.erase(0, eol + 2);
            reply_ += line + "\n";
            if (line.size() < 4 || line[3] != '-') {
                return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : -1;
            }
            continue;
        }
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        // End of stream, an error or the receive timeout closes the session, and every later
        // command returns -1.
        if (n <= 0) {
            close();
            return -1;
        }
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

int smtp_session::command(const std::string& line) {
    if (fd_ < 0) {
        return -1;
    }
    const std::string wire = line + "\r\n";
    // A short send also closes the session.
    if (::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
        close();
        return -1;
    }
    return read_reply();
}

// Returns the first code that is not the expected one, or the reply to the final dot. After a
// refused RCPT or DATA, RSET ends the transaction so the session can be used again.
int smtp_session::send(const std::string& from, const std::string& to, const std::string& message) {
    int rc = command("MAIL FROM:<" + from + ">");
    if (rc != 250) {
        return rc;
    }
    if ((rc = command("RCPT TO:<" + to + ">")) != 250) {
        (void)command("RSET");
        return rc;
    }
    if ((rc = command("DATA")) != 354) {
        (void)command("RSET");
        return rc;
    }
    std::string wire;
    wire.reserve(message.size() + message.size() / 20 + 8);
    size_t start = 0;
    // Turns "\n" line ends into CRLF and adds a '.' to lines starting with one, so ".x" goes out
    // as "..x". A final newline adds no extra empty line.
    while (start < message.size()) {
        size_t eol = message.find('\n', start);
        if (eol == std::string::npos) {
            eol = message.size();
        }
        if (message[start] == '.') {
            wire += '.';
        }
        wire.append(message, start, eol - start);
        wire += "\r\n";
        start = eol + 1;
    }
    // command() appends CRLF, so the data ends with a lone "." line.
    wire += ".";
    return command(wire);
}

// ---- Messages ----

std::string header_block(const std::string& message) {
    // A message starting with an empty line has no header.
    if (message.rfind("\n", 0) == 0) {
        return {};
    }
    const size_t at = message.find("\n\n");
    // Keeps the newline of the last field. With no empty line, the whole message counts as header.
    return at == std::string::npos ? message : message.substr(0, at + 1);
}

std::string body_of(const std::string& message) {
    if (message.rfind("\n", 0) == 0) {
        return message.substr(1);
    }
    const size_t at = message.find("\n\n");
    // Everything after the empty line. With no empty line the body is empty.
    return at == std::string::npos ? std::string{} : message.substr(at + 2);
}

namespace {

// The header fields as (name, unfolded value) pairs.
std::vector<std::pair<std::string, std::string>> fields(const std::string& message) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in{header_block(message)};
    std::string line;
    while (std::getline(in, line)) {
        // A continuation line is added to the field before it, leading whitespace and all, without
        // the newline. A continuation before any field is dropped.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().second += line;
            continue;
        }
        const size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        out.emplace_back(line.substr(0, colon), value);
    }
    return out;
}

}  // namespace

std::vector<std::string> field_values(const std::string& message, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields(message)) {
        // Names match regardless of case. Values are returned in header order, with leading spaces
        // and tabs removed.
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            const size_t first = v.find_first_not_of(" \t");
            out.push_back(first == std::string::npos ? std::string{} : v.substr(first));
        }
    }
    return out;
}

std::vector<std::string> field_names(const std::string& message) {
    std::vector<std::string> out;
    for (const auto& f : fields(message)) {
        // Names in header order as written, repeats kept.
        out.push_back(f.first);
    }
    return out;
}

}  // namespace velmora_e2e
