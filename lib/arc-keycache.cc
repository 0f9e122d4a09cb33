// SPDX-License-Identifier: BSD-2-Clause
// arc-keycache.cc - parsed public and private keys kept by a library handle.
//
// Decoding a public key costs several verifications and parsing a private key
// (with RSA's per-key precomputation) more than the two signatures of a seal,
// while a filter meets the same sealers again and again and seals with the
// same few keys. Each table is a handful of entries searched by their exact
// bytes under its own lock; the lock is held only while searching or
// replacing an entry, never while decoding, signing or verifying. EVP_PKEY
// objects are safe to use from several threads at once once built. Beside a
// key the table keeps contexts set up once, which each signature or
// verification copies under the lock and then uses alone: RSA verification
// contexts (a duplicate costs a tenth of setting one up), and one Ed25519
// context, for signing with a private key or verifying with a public one
// (setting one up costs as much as a tenth of the Ed25519 signature; a copy
// almost nothing). The kept contexts themselves are never used, only copied.
// The key file's bytes are kept too, checked against the file with one
// stat() per lookup, so that lookups by file cost what lookups from a
// resolver's cache do and a changed file still takes effect at the next
// lookup.
// Memory:  libcrypto's allocator only; everything dies with the cache.
// Errors:  none reported; a key that cannot be kept is decoded again.
// Threads: any; every table access holds the table's mutex.
#include "arc-keycache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <openssl/rsa.h>

namespace {

// Digests a kept public key has a verification context for.
constexpr size_t verify_digests = 2;  // SHA-1, SHA-256

// One kept key and the bytes it was read from.
struct key_entry {
    unsigned char* bytes = nullptr;  // owns
    size_t len = 0;
    EVP_PKEY* key = nullptr;  // owns one reference
    uint64_t used = 0;        // the table's clock when last found or added
    // owns: public keys only, set up on first use: PKCS#1 v1.5 verification
    // contexts, SHA-1 and SHA-256, which verifications duplicate
    std::array<EVP_PKEY_CTX*, verify_digests> verify{};
    // owns: Ed25519 keys only, set up on first use: the context signatures
    // (private keys) or verifications (public keys) copy
    EVP_MD_CTX* ed25519 = nullptr;
};

// Sets up an Ed25519 signing or verification context of key.
EVP_MD_CTX* new_ed25519_ctx(EVP_PKEY* key, bool sign) noexcept {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        return nullptr;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || (sign ? EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key)
                                : EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key)) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Sets up a PKCS#1 v1.5 verification context of key for digests of md.
EVP_PKEY_CTX* new_verify_ctx(EVP_PKEY* key, const EVP_MD* md) noexcept {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// A small table of keys, least recently used first to go. `secret` tables
// wipe the bytes they drop.
template <size_t N, bool secret>
class key_table {
  public:
    key_table() = default;
    key_table(const key_table&) = delete;
    key_table& operator=(const key_table&) = delete;
    ~key_table() {
        for (key_entry& e : entries_) {
            drop(e);
        }
    }

    EVP_PKEY* find(std::span<const unsigned char> bytes) noexcept {
        const std::lock_guard<std::mutex> hold{lock_};
        key_entry* e = lookup(bytes);
        if (e == nullptr || EVP_PKEY_up_ref(e->key) != 1) {
            return nullptr;
        }
        e->used = ++clock_;
        return e->key;
    }

    void add(std::span<const unsigned char> bytes, EVP_PKEY* key) noexcept {
        // Copy outside the lock; a second thread that decoded the same key
        // meanwhile finds it kept and drops its copy.
        key_entry fresh{static_cast<unsigned char*>(OPENSSL_malloc(bytes.size())), bytes.size(),
                        nullptr, 0};
        if (fresh.bytes == nullptr || EVP_PKEY_up_ref(key) != 1) {
            OPENSSL_free(fresh.bytes);
            return;
        }
        std::memcpy(fresh.bytes, bytes.data(), bytes.size());
        fresh.key = key;
        const std::lock_guard<std::mutex> hold{lock_};
        if (lookup(bytes) != nullptr) {
            drop(fresh);
            return;
        }
        key_entry* victim = &entries_[0];
        for (key_entry& e : entries_) {
            if (e.used < victim->used) {
                victim = &e;
            }
        }
        drop(*victim);
        *victim = fresh;
        victim->used = ++clock_;
    }

    // A new verification context of the kept `key` for digests of md (slot
    // `d` of verify_digests), duplicated from the entry's; null when the key
    // is no longer kept or a step fails.
    EVP_PKEY_CTX* verify_ctx(EVP_PKEY* key, size_t d, const EVP_MD* md) noexcept {
        const std::lock_guard<std::mutex> hold{lock_};
        for (key_entry& e : entries_) {
            if (e.key != key) {
                continue;
            }
            if (e.verify[d] == nullptr) {
                e.verify[d] = new_verify_ctx(key, md);
            }
            return e.verify[d] != nullptr ? EVP_PKEY_CTX_dup(e.verify[d]) : nullptr;
        }
        return nullptr;
    }

    // A new Ed25519 context of the kept `key`, copied from the entry's (set
    // up for signing when `sign`, for verifying otherwise); null when the key
    // is no longer kept, is of another type or a step fails.
    EVP_MD_CTX* ed25519_ctx(EVP_PKEY* key, bool sign) noexcept {
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        if (copy == nullptr) {
            return nullptr;
        }
        const std::lock_guard<std::mutex> hold{lock_};
        for (key_entry& e : entries_) {
            if (e.key != key) {
                continue;
            }
            if (e.ed25519 == nullptr) {
                e.ed25519 = new_ed25519_ctx(key, sign);
            }
            if (e.ed25519 != nullptr && EVP_MD_CTX_copy_ex(copy, e.ed25519) == 1) {
                return copy;
            }
            break;
        }
        EVP_MD_CTX_free(copy);
        return nullptr;
    }

  private:
    // Returns the entry read from exactly these bytes, or null; lock held.
    key_entry* lookup(std::span<const unsigned char> bytes) noexcept {
        for (key_entry& e : entries_) {
            if (e.key != nullptr && e.len == bytes.size() &&
                CRYPTO_memcmp(e.bytes, bytes.data(), e.len) == 0) {
                return &e;
            }
        }
        return nullptr;
    }

    static void drop(key_entry& e) noexcept {
        if (secret) {
            OPENSSL_clear_free(e.bytes, e.len);
        } else {
            OPENSSL_free(e.bytes);
        }
        for (EVP_PKEY_CTX* ctx : e.verify) {
            EVP_PKEY_CTX_free(ctx);
        }
        EVP_MD_CTX_free(e.ed25519);
        EVP_PKEY_free(e.key);
        e = key_entry{};
    }

    std::mutex lock_;  // guards every member below
    std::array<key_entry, N> entries_{};
    uint64_t clock_ = 0;
};

// What tells one version of a key file from another: the file, its size and
// its times.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const file_identity& o) const noexcept {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

file_identity identity_of(const struct stat& st) noexcept {
    return file_identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// A file changed this recently may change again within the same tick of the
// file system's clock, leaving its times as they were: its bytes are not
// trusted for the next call.
constexpr time_t settle_seconds = 2;

bool settled(const file_identity& id, const struct timespec& now) noexcept {
    const time_t changed = std::max(id.mtime.tv_sec, id.ctime.tv_sec);
    return now.tv_sec - changed >= settle_seconds;
}

// Reads the whole regular file at path, without ever waiting on a FIFO or
// device put in its place. Returns 0 with the bytes (caller frees) and the
// identity fstat() gave before the read, or an errno value (-1: not a
// regular file).
int read_regular(const char* path, unsigned char*& bytes, size_t& len, file_identity& id) noexcept {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno != 0 ? errno : EIO;
    }
    struct stat st {};
    int failed = 0;
    if (fstat(fd, &st) != 0) {
        failed = errno != 0 ? errno : EIO;
    } else if (!S_ISREG(st.st_mode)) {
        failed = -1;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        failed = errno != 0 ? errno : EIO;
    }
    size_t cap = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 1024;
    unsigned char* buf = nullptr;
    size_t used = 0;
    while (failed == 0) {
        if (buf == nullptr || used == cap) {
            if (buf != nullptr) {
                cap *= 2;
            }
            auto* grown = static_cast<unsigned char*>(OPENSSL_realloc(buf, cap));
            if (grown == nullptr) {
                failed = ENOMEM;
                break;
            }
            buf = grown;
        }
        const ssize_t n = read(fd, buf + used, cap - used);
        if (n < 0) {
            if (errno != EINTR) {
                failed = errno != 0 ? errno : EIO;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    if (failed != 0) {
        OPENSSL_free(buf);
        return failed;
    }
    bytes = buf;
    len = used;
    id = identity_of(st);
    return 0;
}

// The last key file read, and what it was read from; guarded by `lock`.
class keyfile_table {
  public:
    keyfile_table() = default;
    keyfile_table(const keyfile_table&) = delete;
    keyfile_table& operator=(const keyfile_table&) = delete;
    ~keyfile_table() { drop(); }

    int scan(const char* path, arc_keyfile_scan_fn fn, void* ctx) noexcept {
        const std::lock_guard<std::mutex> hold{lock_};
        struct stat st {};
        if (trusted_ && path_ != nullptr && std::strcmp(path_, path) == 0 && stat(path, &st) == 0 &&
            S_ISREG(st.st_mode) && identity_of(st) == id_) {
            fn(ctx, std::string_view{reinterpret_cast<const char*>(bytes_), len_});
            return 0;
        }
        drop();
        unsigned char* bytes = nullptr;
        size_t len = 0;
        file_identity id;
        struct timespec now {};
        (void)clock_gettime(CLOCK_REALTIME, &now);
        if (const int failed = read_regular(path, bytes, len, id); failed != 0) {
            return failed;
        }
        fn(ctx, std::string_view{reinterpret_cast<const char*>(bytes), len});
        // Bytes read while the file may still have been changing are used
        // once only.
        char* name = nullptr;
        if (settled(id, now) && static_cast<off_t>(len) == id.size && len <= ARC_KEYFILE_KEEP) {
            name = OPENSSL_strdup(path);
        }
        if (name == nullptr) {
            OPENSSL_free(bytes);
            return 0;
        }
        path_ = name;
        bytes_ = bytes;
        len_ = len;
        id_ = id;
        trusted_ = true;
        return 0;
    }

  private:
    void drop() noexcept {
        OPENSSL_free(path_);
        OPENSSL_free(bytes_);
        path_ = nullptr;
        bytes_ = nullptr;
        len_ = 0;
        trusted_ = false;
    }

    std::mutex lock_;  // guards every member below
    char* path_ = nullptr;
    unsigned char* bytes_ = nullptr;
    size_t len_ = 0;
    file_identity id_;
    bool trusted_ = false;
};

}  // namespace

struct arc_keycache {
    key_table<ARC_KEYCACHE_PUBLIC, false> public_keys;
    key_table<ARC_KEYCACHE_PRIVATE, true> private_keys;
    keyfile_table keyfile;
};

arc_keycache* arc_keycache_new() noexcept {
    void* mem = OPENSSL_malloc(sizeof(arc_keycache));
    if (mem == nullptr) {
        return nullptr;
    }
    // Placement only: the memory comes from libcrypto's allocator.
    return ::new (mem) arc_keycache{};
}

void arc_keycache_free(arc_keycache* cache) noexcept {
    if (cache == nullptr) {
        return;
    }
    cache->~arc_keycache();
    OPENSSL_free(cache);
}

EVP_PKEY* arc_keycache_find_public(arc_keycache* cache,
                                   std::span<const unsigned char> der) noexcept {
    return cache->public_keys.find(der);
}

void arc_keycache_add_public(arc_keycache* cache, std::span<const unsigned char> der,
                             EVP_PKEY* key) noexcept {
    cache->public_keys.add(der, key);
}

EVP_PKEY_CTX* arc_keycache_verify_ctx(arc_keycache* cache, EVP_PKEY* key,
                                      const EVP_MD* md) noexcept {
    if (md == EVP_sha1()) {
        return cache->public_keys.verify_ctx(key, 0, md);
    }
    if (md == EVP_sha256()) {
        return cache->public_keys.verify_ctx(key, 1, md);
    }
    return nullptr;
}

EVP_MD_CTX* arc_keycache_ed25519_verify_ctx(arc_keycache* cache, EVP_PKEY* key) noexcept {
    return cache->public_keys.ed25519_ctx(key, false);
}

EVP_PKEY* arc_keycache_find_private(arc_keycache* cache,
                                    std::span<const unsigned char> bytes) noexcept {
    return cache->private_keys.find(bytes);
}

void arc_keycache_add_private(arc_keycache* cache, std::span<const unsigned char> bytes,
                              EVP_PKEY* key) noexcept {
    cache->private_keys.add(bytes, key);
}

EVP_MD_CTX* arc_keycache_ed25519_sign_ctx(arc_keycache* cache, EVP_PKEY* key) noexcept {
    return cache->private_keys.ed25519_ctx(key, true);
}

int arc_keycache_scan_keyfile(arc_keycache* cache, const char* path, arc_keyfile_scan_fn scan,
                              void* ctx) noexcept {
    return cache->keyfile.scan(path, scan, ctx);
}
