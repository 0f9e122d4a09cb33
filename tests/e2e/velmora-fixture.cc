// SPDX-License-Identifier: BSD-2-Clause
// velmora-fixture.cc - keys, the syslog capture, velmora's namespace and
// chain validation for the end-to-end tests; see velmora-fixture.h.
#include "velmora-fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "../test-keys.h"
#include "testdns-client.h"
#include "velmora.h"

namespace velmora_e2e {

namespace {

// Writes the private key to DIR/NAME.pem (mode 0600) and fills in the record.
test_key store_key(EVP_PKEY* key, const std::string& dir, const std::string& name) {
    // Starts empty, so a null key returns a test_key with both pem_path and record empty.
    test_key out;
    // A null key here comes from a failed generator in make_key() or make_ed25519_key(); the empty
    // pem_path is how their callers see the failure.
    if (key == nullptr) {
        return out;
    }
    const std::string path = dir + "/" + name + ".pem";
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) {
        (void)fchmod(fileno(f), 0600);
        const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        fclose(f);
        // pem_path is set only when the whole PEM write succeeded, but the record below is filled
        // either way.
        if (ok) {
            out.pem_path = path;
        }
    }
    out.record = velmora_test::key_record(key);
    // store_key() owns the key it is given and frees it on every path past the null check.
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

test_key make_key(const std::string& dir, const std::string& name, int bits) {
    // A failed generation yields null, which store_key() turns into an empty result.
    return store_key(EVP_RSA_gen(static_cast<unsigned>(bits)), dir, name);
}

test_key make_ed25519_key(const std::string& dir, const std::string& name) {
    return store_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), dir, name);
}

// ---- velmora ----

child_options velmora_child_options(const std::string& scratch, const std::string& devlog,
                                    const std::string& dns_address,
                                    const std::string& stderr_path) {
    // Created in the calling process before the child starts; a mkdir failure such as an existing
    // directory is ignored.
    const std::string olddev = scratch + "/olddev";
    (void)mkdir(olddev.c_str(), 0755);
    child_options opt;
    opt.stderr_path = stderr_path;
    // The lambda captures copies because it runs later, after this function's locals are gone.
    opt.setup = [olddev, devlog, dns_address] {
        // The resolver namespace is entered only when an address is given, and a failure there
        // ends setup with false before /dev is touched.
        if (!dns_address.empty()) {
            std::string err;
            if (!velmora_testdns::enter_resolver_namespace(dns_address, &err)) {
                return false;
            }
        }
        return enter_private_dev(olddev, devlog);
    };
    return opt;
}

std::string velmora_program() {
    return VELMORA_PROGRAM;
}

namespace {

// A connected socket to the milter, or -1.
int milter_connect(const std::string& spec) {
    int fd = -1;
    bool ok = false;
    // rfind with position 0 is a starts-with test, so both "unix:" and "local:" prefixes select a
    // Unix socket.
    if (spec.rfind("unix:", 0) == 0 || spec.rfind("local:", 0) == 0) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sun {};
        sun.sun_family = AF_UNIX;
        // The path is everything after the first colon; snprintf truncates it to fit sun_path.
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s", spec.substr(spec.find(':') + 1).c_str());
        ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) == 0;
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(std::atoi(spec.c_str() + 5)));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0;
    }
    // A socket that failed to connect is closed so callers see only -1.
    if (!ok && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The 32-bit big-endian number at `at` of `s`.
unsigned long be32_of(const std::string& s, size_t at) {
    // Reads four bytes most significant first: 00 00 01 0d gives 269. The caller must make sure
    // at+4 is within s.
    unsigned long v = 0;
    for (size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

}  // namespace

bool milter_listening(const std::string& spec) {
    const int fd = milter_connect(spec);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

bool milter_negotiate(const std::string& spec) {
    // Version 6, every action, every protocol step offered.
    return milter_negotiate_actions(spec, 6, 0x1ff) >= 0;
}

long milter_negotiate_actions(const std::string& spec, unsigned version, unsigned long offered) {
    const milter_negotiation n = milter_negotiate_reply(spec, version, offered);
    // -1 keeps "no answer" apart from an answer that asks for no actions (0).
    return n.answered ? static_cast<long>(n.actions) : -1;
}

milter_negotiation milter_negotiate_reply(const std::string& spec, unsigned version,
                                          unsigned long offered) {
    milter_negotiation n;
    const int fd = milter_connect(spec);
    if (fd < 0) {
        return n;
    }
    // SMFIC_OPTNEG: length 13, 'O', version, actions, protocol steps.
    auto be32 = [](unsigned char* p, unsigned long v) {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    };
    // The length word 13 counts the command byte plus three 32-bit words (1 + 12), making 17 bytes
    // in all.
    unsigned char optneg[17] = {0, 0, 0, 13, 'O'};
    be32(optneg + 5, version);
    be32(optneg + 9, offered);
    be32(optneg + 13, 0x1fffff);
    const bool sent = write(fd, optneg, sizeof optneg) == static_cast<ssize_t>(sizeof optneg);
    // The answer: length, 'O', version, actions, steps, then for each macro
    // list asked for its stage and its NUL-terminated text.
    std::string reply;
    // Starts by wanting only the 4-byte length prefix; once that arrives, want becomes the whole
    // packet size.
    size_t want = 4;
    for (;;) {
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        // Stops when the whole packet is in, when the write failed, or after 5 seconds with
        // nothing to read.
        if (reply.size() >= want || !sent || poll(&pfd, 1, 5000) != 1) {
            break;
        }
        char buf[512];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) {
            break;
        }
        reply.append(buf, static_cast<size_t>(got));
        if (reply.size() >= 4) {
            // Recomputed after each read: a length of 13 gives want 17, the fixed part with no
            // macro lists.
            want = 4 + be32_of(reply, 0);
        }
    }
    // Needs the 17 fixed bytes, the whole announced packet and an 'O' reply; anything else leaves
    // answered false.
    if (reply.size() >= 17 && reply.size() >= want && reply[4] == 'O') {
        n.answered = true;
        n.actions = be32_of(reply, 9);
        n.steps = be32_of(reply, 13);
        // Each macro entry is a 4-byte stage followed by NUL-terminated text; a stage repeated
        // later overwrites the earlier text.
        for (size_t at = 17; at + 4 < want;) {
            const int where = static_cast<int>(be32_of(reply, at));
            const size_t end = reply.find('\0', at + 4);
            // A list whose NUL terminator is missing, or lies past the packet, ends parsing; lists
            // read before it are kept.
            if (end == std::string::npos || end >= want) {
                break;
            }
            n.macros[where] = reply.substr(at + 4, end - at - 4);
            at = end + 1;
        }
    }
    // SMFIC_QUIT.
    const unsigned char quit[] = {0, 0, 0, 1, 'Q'};
    (void)!write(fd, quit, sizeof quit);
    close(fd);
    return n;
}

// ---- Validation ----

std::string tag_value(const std::string& value, const std::string& tag) {
    // Splits on ';', trims blanks around name and value, and returns the first match: "a=rsa; s=
    // sel ;" with tag "s" gives "sel". Parts without '=' are skipped, and no match gives "".
    std::istringstream in{value};
    std::string part;
    while (std::getline(in, part, ';')) {
        const size_t eq = part.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = part.substr(0, eq);
        name.erase(0, name.find_first_not_of(" \t\r\n"));
        // For an all-blank name the first erase already emptied it, and npos + 1 wraps to 0, so
        // this erase is harmless.
        name.erase(name.find_last_not_of(" \t\r\n") + 1);
        if (name == tag) {
            std::string v = part.substr(eq + 1);
            v.erase(0, v.find_first_not_of(" \t\r\n"));
            v.erase(v.find_last_not_of(" \t\r\n") + 1);
            return v;
        }
    }
    return {};
}

std::string validate_chain(const std::string& message, const std::string& keyfile, int* instance) {
    *instance = 0;
    for (const auto& seal : field_values(message, "ARC-Seal")) {
        *instance = std::max(*instance, std::atoi(tag_value(seal, "i").c_str()));
    }
    arc_library* lib = arc_init();
    if (lib == nullptr) {
        // Besides the library's state names, this function can return "no library", "error" (setup
        // failed) or "refused".
        return "no library";
    }
    std::string state = "error";
    const char* err = nullptr;
    // The key record file is set as the query file so keys come from it and not from DNS.
    if (arc_options(lib, ARC_OP_SETOPT, ARC_OPTS_QUERYFILE, const_cast<char*>(keyfile.c_str()),
                    0) == ARC_STAT_OK) {
        arc_msg* msg = arc_message(lib, ARC_CANON_RELAXED, ARC_CANON_RELAXED, ARC_ALG_RSASHA256,
                                   ARC_MODE_VERIFY, &err);
        if (msg != nullptr) {
            // The header fields as an MTA hands them over: CRLF, no final end.
            const std::string head = header_block(message);
            std::string field;
            bool ok = true;
            // Once one field is refused, ok stays false and the && stops later fields from being
            // passed to the library.
            auto flush = [&] {
                if (!field.empty()) {
                    ok = ok &&
                         arc_header_field(msg, reinterpret_cast<const unsigned char*>(field.data()),
                                          field.size()) == ARC_STAT_OK;
                    field.clear();
                }
            };
            std::istringstream in{head};
            for (std::string line; std::getline(in, line);) {
                // A line starting with a space or tab continues the previous field and is joined
                // to it with CRLF.
                if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                    field += "\r\n" + line;
                } else {
                    flush();
                    field = line;
                }
            }
            flush();
            std::string body;
            std::istringstream bin{body_of(message)};
            for (std::string line; std::getline(bin, line);) {
                // getline drops the LF, so each body line is ended again with CRLF.
                body += line + "\r\n";
            }
            // The state comes from end of message whatever the earlier
            // steps found; a refused field is a broken chain.
            (void)arc_eoh(msg);
            // An empty body skips arc_body and goes straight to end of message.
            if (!body.empty()) {
                (void)arc_body(msg, reinterpret_cast<const unsigned char*>(body.data()),
                               body.size());
            }
            (void)arc_eom(msg);
            // A refused header field overrides whatever state the chain reports.
            state = ok ? arc_chain_status_str(msg) : "refused";
            arc_free(msg);
        }
    }
    arc_close(lib);
    return state;
}

}  // namespace velmora_e2e
