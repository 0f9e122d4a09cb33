// SPDX-License-Identifier: BSD-2-Clause
// arc-canon_test.cc - canonicalization and digests: the header and body rules
// against literal canonical bytes, header selection, chunking, known digests,
// kept files and the seal hash input of a three-instance chain.
#include "arc-canon.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "arc.h"
#include "test-support.h"
#include "velmora.h"

// The library's calls of regexec() reach it through this wrapper (the test is
// linked with --wrap=regexec), so that a test can make the matcher run out of
// memory as glibc's does, with REG_ESPACE.
extern "C" int __real_regexec(const regex_t* re, const char* text, size_t nmatch, regmatch_t* match,
                              int flags);
// Declared with C linkage so that the linker's --wrap substitution finds the wrapper and the real
// matcher by their unmangled names.
extern "C" int __wrap_regexec(const regex_t* re, const char* text, size_t nmatch, regmatch_t* match,
                              int flags);
namespace {
int regexec_failures = 0;  // calls still to fail
}  // namespace
extern "C" int __wrap_regexec(const regex_t* re, const char* text, size_t nmatch, regmatch_t* match,
                              int flags) {
    // While the counter is positive, each call uses up one failure and returns REG_ESPACE without
    // matching anything. At zero every call goes to the real matcher, so setting the counter to 1
    // fails just the next match.
    if (regexec_failures > 0) {
        --regexec_failures;
        return REG_ESPACE;
    }
    return __real_regexec(re, text, nmatch, match, flags);
}

namespace {

using namespace std::string_literals;

// Views the same bytes with no copy, so the pointer is only good while the string behind the view
// lives.
const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Each byte becomes two lowercase digits, high nibble first, so 0x3c gives "3c" and n bytes give
// 2n characters.
std::string hex(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 0xf];
    }
    return out;
}

// SHA-256 of literal expected bytes, to tie a digest to the bytes shown.
std::string sha256_hex(std::string_view s) {
    // The buffer is sized for the largest digest. EVP_Digest stores the real length in len (32 for
    // SHA-256), so hex prints 64 digits.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

// The bytes a handle hashed, read back from its temporary file.
std::string hashed_bytes(const arc_canon* c) {
    std::string out;
    // A handle has a readable file only when arc_canon_init was called with true as its second
    // argument. With false the descriptor stays -1, as DigestsOnlyWhenFinished checks, and the
    // read is refused with a test failure.
    if (c == nullptr || c->canon_hash == nullptr || c->canon_hash->hc_tmpfd < 0) {
        ADD_FAILURE() << "handle without a temporary file";
        return out;
    }
    char buf[8192];
    off_t off = 0;
    for (;;) {
        // pread reads at an explicit offset and leaves the descriptor's own file position
        // untouched, so reading back does not move where later writes through the same descriptor
        // land.
        const ssize_t n = pread(c->canon_hash->hc_tmpfd, buf, sizeof buf, off);
        // A return of zero means end of file and a negative one means an error. Both end the loop,
        // so an error shows up as short content and a failed comparison rather than a hang.
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

// arc_canon_getfinal refuses an unfinished hash (ARC_STAT_INVALID, as DigestsOnlyWhenFinished
// shows). The placeholder text then makes a digest comparison fail with a readable value instead
// of empty hex.
std::string digest_hex(arc_canon* c) {
    unsigned char* d = nullptr;
    size_t len = 0;
    if (arc_canon_getfinal(c, &d, &len) != ARC_STAT_OK) {
        return "(not finished)";
    }
    return hex(d, len);
}

// A header record over a generated field's text, as sealing presents it.
arc_hdr field_over(std::string& text, size_t namelen) {
    // The record borrows text's buffer, so text must outlive it and must not be resized. hdr_colon
    // is set to the byte at namelen, so callers pass the offset of the colon: 21 for
    // "ARC-Message-Signature" and 8 for "ARC-Seal".
    arc_hdr h{};
    h.hdr_text = text.data();
    h.hdr_textlen = text.size();
    h.hdr_namelen = namelen;
    h.hdr_colon = text.data() + namelen;
    return h;
}

class CanonTest : public ::testing::Test {
  protected:
    // Each test gets its own library. An ASSERT failing inside SetUp skips the test body, so the
    // body never runs without a library.
    void SetUp() override {
        lib_ = arc_init();
        ASSERT_NE(lib_, nullptr);
    }
    void TearDown() override {
        // The message came from lib_, so it is freed before the library is closed.
        if (msg_ != nullptr) {
            arc_free(msg_);
        }
        arc_close(lib_);
    }

    // SETOPT writes the whole flags word, so each call replaces every flag set before. Tests set
    // flags before new_message so that the message is made with them.
    void set_flags(unsigned flags) {
        ASSERT_EQ(arc_options(lib_, ARC_OP_SETOPT, ARC_OPTS_FLAGS, &flags, sizeof flags),
                  ARC_STAT_OK);
    }

    // Any earlier message is freed first, so at most one is live and TearDown frees the last.
    // Header and body canonicalization are both set to canon. EXPECT is used instead of ASSERT
    // because gtest's ASSERT only works in functions returning void.
    arc_msg* new_message(int mode = ARC_MODE_VERIFY, int canon = ARC_CANON_RELAXED) {
        if (msg_ != nullptr) {
            arc_free(msg_);
        }
        msg_ = arc_message(lib_, canon, canon, ARC_ALG_RSASHA256, mode, nullptr);
        EXPECT_NE(msg_, nullptr);
        return msg_;
    }

    void add_fields(const std::vector<std::string>& fields) {
        for (const auto& f : fields) {
            // Field texts are given without their final CRLF. A failed ASSERT here returns from
            // this helper only, so the streamed text names the field that was refused.
            ASSERT_EQ(arc_header_field(msg_, bytes_of(f), f.size()), ARC_STAT_OK) << f;
        }
    }

    arc_hdr* field(int index) {
        // Walks the list from arc_hhead; fields keep the order they were added in. An index past
        // the end yields nullptr.
        arc_hdr* h = msg_->arc_hhead;
        for (int i = 0; i < index && h != nullptr; ++i) {
            h = h->hdr_next;
        }
        return h;
    }

    int index_of(const arc_hdr* target) {
        int i = 0;
        // The inverse of field(). A pointer not in the list gives -1, which never equals an index
        // in a case's picked list.
        for (arc_hdr* h = msg_->arc_hhead; h != nullptr; h = h->hdr_next, ++i) {
            if (h == target) {
                return i;
            }
        }
        return -1;
    }

    arc_library* lib_ = nullptr;
    arc_msg* msg_ = nullptr;
};

// ---- Header rules ----

struct header_case {
    const char* name;
    int canon;
    std::string field;
    // Whether the canonical form must end in CRLF. The simple case without it shows the bytes then
    // come back exactly as given.
    bool crlf;
    // Literal canonical bytes. For example, relaxed turns "SubJect : Hello\r\n\tWorld  " into
    // "subject:Hello World\r\n": the name is lowercased, blanks around the colon go, the fold
    // becomes one space, trailing blanks go and CRLF is added.
    std::string expected;
};

// Edge cases of both rules. Without a colon the whole text is treated as the name, so "No Colon"
// loses its blank and its case. The "s" suffix on the NUL case keeps the embedded NUL in the
// std::string, and the relaxed result stops at that NUL.
const header_case header_cases[] = {
    {"relaxed folds and lowercases", ARC_CANON_RELAXED, "SubJect : Hello\r\n\tWorld  ", true,
     "subject:Hello World\r\n"},
    {"simple keeps every byte", ARC_CANON_SIMPLE, "SubJect : Hello\r\n\tWorld  ", true,
     "SubJect : Hello\r\n\tWorld  \r\n"},
    {"simple without crlf", ARC_CANON_SIMPLE, "X: y", false, "X: y"},
    {"relaxed blanks inside the name", ARC_CANON_RELAXED, "Sub ject\t: v", false, "subject:v"},
    {"relaxed fold right after the colon", ARC_CANON_RELAXED, "A:\r\n \t v", false, "a:v"},
    {"relaxed empty value", ARC_CANON_RELAXED, "Subject:", true, "subject:\r\n"},
    {"relaxed value of blanks only", ARC_CANON_RELAXED, "Subject: \t \r\n ", true, "subject:\r\n"},
    {"relaxed VT and FF are whitespace in the value", ARC_CANON_RELAXED, "A: x\v\fy", false,
     "a:x y"},
    {"relaxed keeps case and colons of the value", ARC_CANON_RELAXED, "To: ABC:Def", false,
     "to:ABC:Def"},
    {"relaxed 8-bit bytes unchanged", ARC_CANON_RELAXED, "X-\xC3\x9C: caf\xC3\xA9 \t \xE9", false,
     "x-\xC3\x9C:caf\xC3\xA9 \xE9"},
    {"relaxed without a colon", ARC_CANON_RELAXED, "No Colon", false, "nocolon"},
    {"relaxed stops at a NUL in the value", ARC_CANON_RELAXED, "A: b\0c"s, false, "a:b"},
};

TEST(ArcCanon, HeaderRules) {
    for (const auto& c : header_cases) {
        SCOPED_TRACE(c.name);
        arc_library* lib = arc_init();
        // A fresh library and message for each case, so nothing carries from one case to the next.
        // The string buffer belongs to this message and is freed before it.
        arc_msg* msg = arc_message(lib, 0, 0, 1, ARC_MODE_VERIFY, nullptr);
        arc_dstring* d = arc_dstring_new(msg, 16, 0);
        ASSERT_EQ(arc_canon_header_string(d, c.canon, c.field.data(), c.field.size(), c.crlf),
                  ARC_STAT_OK);
        // The result is built with arc_dstring_len rather than taken as a C string, so an embedded
        // NUL or a short result is compared by its exact length.
        EXPECT_EQ(std::string(arc_dstring_get(d), static_cast<size_t>(arc_dstring_len(d))),
                  c.expected);
        arc_dstring_free(d);
        arc_free(msg);
        arc_close(lib);
    }
}

TEST(ArcCanon, RelaxedHeaderLongerThanOneBlock) {
    arc_library* lib = arc_init();
    arc_msg* msg = arc_message(lib, 0, 0, 1, ARC_MODE_VERIFY, nullptr);
    arc_dstring* d = arc_dstring_new(msg, 16, 0);
    std::string value;
    // 900 repeats of "ab  " give 3600 value bytes. Relaxed turns each double blank into one space
    // and drops the last pair, leaving 900 "ab" joined by 899 spaces.
    for (int i = 0; i < 900; ++i) {
        value += "ab  ";
    }
    const std::string f = "X-Long: " + value;
    ASSERT_EQ(arc_canon_header_string(d, ARC_CANON_RELAXED, f.data(), f.size(), true), ARC_STAT_OK);
    std::string expected = "x-long:";
    for (int i = 0; i < 900; ++i) {
        expected += i == 899 ? "ab" : "ab ";
    }
    // Read as a C string here, so the check relies on the buffer being NUL-terminated after its
    // content.
    EXPECT_EQ(std::string(arc_dstring_get(d)), expected + "\r\n");
    arc_dstring_free(d);
    arc_free(msg);
    arc_close(lib);
}

struct strip_case {
    const char* in;
    const char* out;
};

// Only a tag spelled exactly "b" followed directly by "=" loses its value, up to the next ';' or
// the end and including folds. "bh=", "b =" and "B=" are left alone. In "d=ab=c" the later "="
// lies inside a value and starts no tag. The empty input gives an empty result.
const strip_case strip_cases[] = {
    {"i=1; a=rsa-sha256; b=abc\r\n\tdef; d=d1", "i=1; a=rsa-sha256; b=; d=d1"},
    {"bh=keep=; b=drop==", "bh=keep=; b="},
    {"b=first", "b="},
    {"i=1; b =kept", "i=1; b =kept"},
    {"i=1; B=kept", "i=1; B=kept"},
    {"x=a;b=c", "x=a;b="},
    {"d=ab=c; s=x", "d=ab=c; s=x"},
    {"novalue; b=x;", "novalue; b=;"},
    {"", ""},
};

// One message serves every case. Each call's output lands in msg_->arc_hdrbuf and must equal just
// that case's result, so each call replaces the buffer's content rather than adding to it.
TEST_F(CanonTest, StripB) {
    new_message();
    for (const auto& c : strip_cases) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(arc_canon_strip_b(msg_, c.in), ARC_STAT_OK);
        EXPECT_EQ(std::string(arc_dstring_get(msg_->arc_hdrbuf)), c.out);
    }
}

// ---- Header selection ----

struct select_case {
    const char* name;
    const char* list;
    // Positions into select_fields, in the order the selection returns them; an empty vector means
    // nothing is picked.
    std::vector<int> picked;  // indexes into select_fields, in selection order
};

// Two Received fields and two subject fields (one uppercase, with a blank before its colon) give
// the repeat and case rules something to choose between.
const std::vector<std::string> select_fields = {
    "Received: from a",  // 0
    "From: x@example",   // 1
    "Received: from b",  // 2
    "Subject: hi",       // 3
    "SUBJECT : again",   // 4
    "To: y@example",     // 5
};

// "received" listed three times picks field 2, then field 0, then nothing, because each name takes
// the lowest remaining field of its name. A leading blank stays part of the name and matches
// nothing, while a trailing blank is dropped. Empty names between colons are skipped.
const select_case select_cases[] = {
    {"repeated name picks bottom-up", "received:received:received", {2, 0}},
    {"leading blank selects nothing", " subject", {}},
    {"trailing blank is dropped", "subject ", {4}},
    {"names ignore case and blanks before the colon", "Subject:subject", {4, 3}},
    {"absent names add nothing", "x-absent:cc", {}},
    {"empty names are skipped", ":from::to:", {1, 5}},
    {"list order is kept", "to:from", {5, 1}},
    {"empty list", "", {}},
};

TEST_F(CanonTest, SelectsHeaderFields) {
    for (const auto& c : select_cases) {
        SCOPED_TRACE(c.name);
        // A fresh message per case, because selection sets ARC_HDR_SIGNED on the fields it picks.
        // The loop below checks both the returned order and that exactly the picked fields carry
        // the flag.
        new_message();
        add_fields(select_fields);
        arc_hdr* ptrs[16];
        const int n = arc_canon_selecthdrs(msg_, c.list, ptrs, 16);
        ASSERT_EQ(n, static_cast<int>(c.picked.size()));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(index_of(ptrs[i]), c.picked[static_cast<size_t>(i)]) << "entry " << i;
        }
        for (int i = 0; i < static_cast<int>(select_fields.size()); ++i) {
            const bool picked = std::count(c.picked.begin(), c.picked.end(), i) != 0;
            EXPECT_EQ((field(i)->hdr_flags & ARC_HDR_SIGNED) != 0, picked) << "field " << i;
        }
    }
}

TEST_F(CanonTest, SelectionWithoutListAndCapacity) {
    new_message();
    add_fields(select_fields);
    arc_hdr* ptrs[16];
    // With no list every field is selected, in message order. A capacity below the number of
    // fields, or below the number of matches for a list, makes the call return -1 and set the
    // messages checked below.
    ASSERT_EQ(arc_canon_selecthdrs(msg_, nullptr, ptrs, 16), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ptrs[i], field(i));
    }
    EXPECT_EQ(arc_canon_selecthdrs(msg_, nullptr, ptrs, 5), -1);
    EXPECT_STREQ(arc_geterror(msg_), "too many header fields (max 5)");
    EXPECT_EQ(arc_canon_selecthdrs(msg_, "from:to:subject", ptrs, 2), -1);
    EXPECT_STREQ(arc_geterror(msg_), "too many headers (found 3, max 2)");
}

TEST_F(CanonTest, LongHeaderListIsNotCut) {
    new_message();
    std::string list;
    // The filler names match no field and push the list past 5000 bytes. The test passes only if
    // the "to" at the very end is still read, so the list must not be cut at any fixed length.
    while (list.size() < 5000) {
        list += "x-filler:";
    }
    list += "to";
    add_fields(select_fields);
    arc_hdr* ptrs[16];
    ASSERT_EQ(arc_canon_selecthdrs(msg_, list.c_str(), ptrs, 16), 1);
    EXPECT_EQ(ptrs[0], field(5));
}

// The selection's work, counted in name comparisons: a sender picks the
// shape of the header block and of the signature's h=, so the count must
// stay near (fields + names) log fields for every shape, where a scan of all
// fields per listed name needs fields x names.
long name_comparisons = 0;
int counting_namecmp(std::string_view a, std::string_view b) noexcept {
    // Counts every name comparison the selection makes, then gives the library's own answer, so
    // the order of the result is unchanged.
    ++name_comparisons;
    return arc_canon_namecmp(a, b);
}

// The selection by its definition: each listed name takes the lowest field
// of that name not taken yet.
std::vector<size_t> select_by_definition(const std::vector<std::string>& fields,
                                         const std::string& list) {
    // Names are taken up to the colon, stripped of trailing blanks only and lowercased, so "B : 2"
    // has the name "b".
    auto lower = [](std::string_view v) {
        std::string out{v};
        for (char& c : out) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        return out;
    };
    std::vector<std::string> names;
    for (const auto& f : fields) {
        std::string_view n{f.data(), f.find(':')};
        while (!n.empty() && n.back() == ' ') {
            n.remove_suffix(1);
        }
        names.push_back(lower(n));
    }
    std::vector<bool> taken(fields.size());
    std::vector<size_t> picked;
    size_t start = 0;
    // Using <= makes an empty list, or one ending in ':', yield a final empty name. The
    // !want.empty() test skips it, as it skips names between "::".
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        end = end == std::string::npos ? list.size() : end;
        const std::string want = lower(std::string_view{list}.substr(start, end - start));
        start = end + 1;
        // Scans from the last field upward and takes the first one not yet taken, so fields
        // "a","a","a" with the list "a:a" pick 2, then 1.
        for (size_t i = fields.size(); !want.empty() && i-- > 0;) {
            if (!taken[i] && names[i] == want) {
                taken[i] = true;
                picked.push_back(i);
                break;
            }
        }
    }
    return picked;
}

struct shape_case {
    const char* name;
    std::vector<std::string> fields;
    std::string list;
};

std::vector<shape_case> selection_shapes(size_t n) {
    // Four header shapes of n fields each. Shape 2 lists "A:b" n times, so it has 2n names for n
    // fields and half of them find nothing. Shape 3 lists the 40-x prefix followed by 2n, 2n-2,
    // down to 2: these numbers fall from the bottom of the block upward, and only those below n
    // name a field.
    std::vector<shape_case> cases(4);
    cases[0].name = "one name repeated, listed as often";
    cases[1].name = "distinct names, each listed once";
    cases[2].name = "two names alternating, listed twice as often, other case";
    cases[3].name = "names sharing a long prefix, listed bottom up, half absent";
    const std::string prefix(40, 'x');
    for (size_t k = 0; k < n; ++k) {
        const std::string id = std::to_string(k);
        cases[0].fields.push_back("a:");
        cases[0].list += (k == 0 ? "" : ":") + "a"s;
        cases[1].fields.push_back("X-F" + id + ": " + id);
        cases[1].list += (k == 0 ? "" : ":") + "x-f"s + id;
        cases[2].fields.push_back(k % 2 == 0 ? "a: 1" : "B : 2");
        cases[2].list += (k == 0 ? "" : ":") + "A:b"s;
        cases[3].fields.push_back(prefix + id + ": v");
        cases[3].list += (k == 0 ? "" : ":") + prefix + std::to_string(2 * (n - k));
    }
    return cases;
}

TEST_F(CanonTest, SelectionWorkGrowsAsFieldsTimesLogFields) {
    constexpr size_t n = 2048;
    for (const auto& c : selection_shapes(n)) {
        SCOPED_TRACE(c.name);
        new_message();
        add_fields(c.fields);
        std::vector<arc_hdr*> ptrs(n);
        name_comparisons = 0;
        // The result is checked against the definition, pointer by pointer, before the work is
        // counted, so the bound cannot pass on a wrong selection.
        const int got = arc_canon_selecthdrs_by(msg_, c.list.c_str(), ptrs.data(),
                                                static_cast<int>(n), counting_namecmp);
        const std::vector<size_t> want = select_by_definition(c.fields, c.list);
        ASSERT_EQ(got, static_cast<int>(want.size()));
        std::vector<arc_hdr*> by_index;
        for (arc_hdr* h = msg_->arc_hhead; h != nullptr; h = h->hdr_next) {
            by_index.push_back(h);
        }
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(ptrs[i], by_index[want[i]]) << "entry " << i;
        }
        const auto names = static_cast<long>(std::count(c.list.begin(), c.list.end(), ':') + 1);
        // 12 exceeds log2(2049), which is about 11. For shape 2 (n = 2048, 4096 names) the bound
        // is 4 × 6144 × 12 = 294,912 comparisons, while a scan of all fields per name would need
        // 2048 × 4096 = 8,388,608.
        const long bound = 4 * (static_cast<long>(n) + names) * 12;  // 12 > log2(n + 1)
        EXPECT_LE(name_comparisons, bound)
            << "fields x names would be " << static_cast<long>(n) * names;
    }
}

// Runs the header hashes of a message made of `fields` and returns the
// handle (with its hashed bytes in a temporary file).
arc_canon* run_headers(arc_msg* msg, int type, int canon, const char* list, arc_hdr* sig) {
    arc_canon* c = nullptr;
    // EXPECT rather than ASSERT because the function returns a value. If adding the hash fails, c
    // can stay null, and hashed_bytes then reports a failure instead of crashing.
    EXPECT_EQ(arc_add_canon(msg, type, canon, ARC_HASHTYPE_SHA256, list, sig, -1, &c), ARC_STAT_OK);
    EXPECT_EQ(arc_canon_init(msg, true, false), ARC_STAT_OK);
    EXPECT_EQ(arc_canon_runheaders(msg), ARC_STAT_OK);
    return c;
}

TEST_F(CanonTest, SigningSelectsBottomUpWithoutWorkPerFieldAllocation) {
    // A new signature lists every field's name in message order; each name
    // takes the lowest field of that name not yet taken. The intake and the
    // selection allocate per block of fields, not per field.
    constexpr size_t n = 2048;
    // Once per process, libcrypto sets up the randomness the name hash is
    // keyed with.
    new_message(ARC_MODE_SIGN);
    // The warm-up run on a one-field message lets the one-time setup allocate before any
    // allocations are counted, so setup does not count against the bound.
    add_fields({"From: a"});
    (void)run_headers(msg_, ARC_CANONTYPE_AMS, ARC_CANON_SIMPLE, nullptr, nullptr);
    for (const auto& c : selection_shapes(n)) {
        SCOPED_TRACE(c.name);
        new_message(ARC_MODE_SIGN);
        const long before = velmora_test::allocation_count();
        add_fields(c.fields);
        arc_canon* h = run_headers(msg_, ARC_CANONTYPE_AMS, ARC_CANON_SIMPLE, nullptr, nullptr);
        // Allocations made while taking in the fields and selecting them. For 2048 fields the
        // bound is n/16 = 128.
        const long made = velmora_test::allocation_count() - before;
        std::string list;
        // The expected h= list is every field's name in message order, trimmed of trailing blanks
        // but keeping its case, and the definition gives the bottom-up order the hash must follow.
        for (const auto& f : c.fields) {
            std::string_view name{f.data(), f.find(':')};
            while (!name.empty() && name.back() == ' ') {
                name.remove_suffix(1);
            }
            list += (list.empty() ? "" : ":") + std::string{name};
        }
        std::string want;
        for (const size_t i : select_by_definition(c.fields, list)) {
            want += c.fields[i] + "\r\n";
        }
        // Called with no bytes before reading back the file of an unfinished hash, as everywhere
        // in this file where the hash is not yet finished.
        arc_canon_buffer(h, nullptr, 0);
        EXPECT_EQ(hashed_bytes(h), want);
        if (velmora_test::allocator_installed()) {
            EXPECT_LT(made, static_cast<long>(n / 16)) << "two per field would be " << 2 * n;
        }
    }
}

TEST_F(CanonTest, ValidationHeaderHash) {
    new_message();
    // The signature's h= lists received twice and an absent x-none name.
    add_fields({"Received: 1", "From: A <a@x>", "Received: 2", "Subject:  Hi\r\n there",
                "ARC-Message-Signature: i=1; a=rsa-sha256; h=from:received:received:subject:"
                "x-none; bh=AB=; b=sig\r\n\tnature"});
    arc_hdr* sig = field(4);
    arc_canon* c = run_headers(msg_, ARC_CANONTYPE_HEADER, ARC_CANON_RELAXED,
                               "from:received:received:subject:x-none", sig);
    // Received 2 comes before Received 1 because of the bottom-up rule; the fold in Subject
    // becomes a single space; x-none adds nothing. The signature itself comes last, with its b=
    // value (fold included) removed and no CRLF after it.
    const std::string expected =
        "from:A <a@x>\r\nreceived:2\r\nreceived:1\r\nsubject:Hi there\r\n"
        "arc-message-signature:i=1; a=rsa-sha256; h=from:received:received:subject:x-none; "
        "bh=AB=; b=";
    EXPECT_EQ(hashed_bytes(c), expected);
    EXPECT_TRUE(c->canon_done);
    // The digest must equal the SHA-256 of exactly the bytes shown, so the hash took nothing
    // beyond what its file holds.
    EXPECT_EQ(digest_hex(c), sha256_hex(expected));
}

TEST_F(CanonTest, ValidationHeaderHashOfAbsentNamesCoversOnlySignature) {
    new_message();
    add_fields({"From: a", "ARC-Message-Signature: i=1; h=x-absent; b=zz"});
    arc_canon* c = run_headers(msg_, ARC_CANONTYPE_HEADER, ARC_CANON_SIMPLE, "x-absent", field(1));
    // The simple rule keeps the signature's original case and blank; only the b= value is removed.
    EXPECT_EQ(hashed_bytes(c), "ARC-Message-Signature: i=1; h=x-absent; b=");
}

TEST_F(CanonTest, GeneratedSignatureNeverSignsResultsOrSeals) {
    new_message(ARC_MODE_SIGN);
    add_fields({"Authentication-Results: mx; spf=pass", "From: a", "ARC-Seal: i=1",
                "arc-sealx: kept", "authentication-results: x", "Received: r1", "Received: r2",
                "ARC-Message-Signature: i=1", "arc-authentication-results: i=1",
                // No verifier could find these by name: h= drops blanks.
                "Bad Name: v"});
    // Signing with no list makes the library choose the fields to sign.
    arc_canon* c = run_headers(msg_, ARC_CANONTYPE_AMS, ARC_CANON_RELAXED, nullptr, nullptr);
    EXPECT_FALSE(c->canon_done);  // finished by arc_canon_signature
    arc_canon_buffer(c, nullptr, 0);
    // Authentication-Results in any case, ARC-Seal, ARC-Message-Signature,
    // ARC-Authentication-Results and a name containing a blank are all left out. "arc-sealx" is
    // not ARC-Seal, so it is kept. The two Received fields go bottom-up.
    EXPECT_EQ(hashed_bytes(c), "from:a\r\narc-sealx:kept\r\nreceived:r2\r\nreceived:r1\r\n");
    // ARC_HDR_SIGNED is expected only on the four hashed fields, by their positions in the
    // message.
    const bool marked[] = {false, true, false, true, false, true, true, false, false, false};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ((field(i)->hdr_flags & ARC_HDR_SIGNED) != 0, marked[i]) << "field " << i;
    }
}

TEST_F(CanonTest, SignHeadersPatternLimitsGeneratedSignature) {
    // A null-terminated pattern list. "x-*" matches X-Foo but not Xfoo, and the "from" pattern
    // also matches "From", so matching ignores case.
    const char* names[] = {"from", "x-*", nullptr};
    ASSERT_EQ(arc_options(lib_, ARC_OP_SETOPT, ARC_OPTS_SIGNHDRS, names, sizeof(char**)),
              ARC_STAT_OK);
    new_message(ARC_MODE_SIGN);
    add_fields({"From: a", "To: b", "X-Foo: c", "Xfoo: d", "Subject: e"});
    arc_canon* c = run_headers(msg_, ARC_CANONTYPE_AMS, ARC_CANON_SIMPLE, nullptr, nullptr);
    arc_canon_buffer(c, nullptr, 0);
    EXPECT_EQ(hashed_bytes(c), "From: a\r\nX-Foo: c\r\n");
}

TEST_F(CanonTest, MatcherOutOfMemoryIsAResourceFailure) {
    const char* names[] = {"from", "x-*", nullptr};
    ASSERT_EQ(arc_options(lib_, ARC_OP_SETOPT, ARC_OPTS_SIGNHDRS, names, sizeof(char**)),
              ARC_STAT_OK);
    new_message(ARC_MODE_SIGN);
    add_fields({"From: a", "To: b", "X-Foo: c"});
    regexec_failures = 1;
    // The single forced REG_ESPACE during the end of the header must come back as a resource
    // failure. The counter falling to zero shows the wrapped matcher was reached.
    EXPECT_EQ(arc_eoh(msg_), ARC_STAT_NORESOURCE);
    EXPECT_EQ(regexec_failures, 0);
    EXPECT_STREQ(arc_geterror(msg_), "arc_canon_runheaders() failed");
}

TEST_F(CanonTest, SignatureFieldFinishesGeneratingHash) {
    new_message(ARC_MODE_SIGN);
    add_fields({"From: a"});
    // A generating hash is left open after runheaders (see
    // GeneratedSignatureNeverSignsResultsOrSeals).
    arc_canon* c = run_headers(msg_, ARC_CANONTYPE_AMS, ARC_CANON_RELAXED, nullptr, nullptr);
    std::string text = "ARC-Message-Signature:i=1; a=rsa-sha256; b=";
    arc_hdr sig = field_over(text, 21);
    // The new signature's relaxed form is appended without a CRLF and the hash is finished, so
    // both the bytes and the digest can be checked.
    ASSERT_EQ(arc_canon_signature(msg_, &sig, ARC_CANONTYPE_AMS), ARC_STAT_OK);
    const std::string expected = "from:a\r\narc-message-signature:i=1; a=rsa-sha256; b=";
    EXPECT_EQ(hashed_bytes(c), expected);
    EXPECT_EQ(digest_hex(c), sha256_hex(expected));
}

// ---- Body rules ----

struct body_run {
    // The closing status. The digest is filled only when it is OK, and error only when it is not
    // and the message has an error text.
    ARC_STAT status = ARC_STAT_OK;
    std::string bytes;   // what the hash took
    std::string digest;  // hex, when finished
    std::string error;
};

// Feeds a body cut at `cuts` (ascending offsets) into one body hash.
body_run run_body(int canon, int hashtype, bool fix, std::string_view body,
                  const std::vector<size_t>& cuts = {}) {
    // Its own library per run, so the FIXCRLF flag of one run never reaches another. Cuts must be
    // ascending and at most body.size(). Cuts {2,5} over "abcdef" feed "ab", "cde", "f", and equal
    // cuts feed an empty chunk.
    body_run r;
    arc_library* lib = arc_init();
    unsigned flags = fix ? ARC_LIBFLAGS_FIXCRLF : 0;
    arc_options(lib, ARC_OP_SETOPT, ARC_OPTS_FLAGS, &flags, sizeof flags);
    arc_msg* msg = arc_message(lib, canon, canon, ARC_ALG_RSASHA256, ARC_MODE_VERIFY, nullptr);
    arc_canon* c = nullptr;
    EXPECT_EQ(arc_add_canon(msg, ARC_CANONTYPE_BODY, canon, hashtype, nullptr, nullptr, -1, &c),
              ARC_STAT_OK);
    EXPECT_EQ(arc_canon_init(msg, true, false), ARC_STAT_OK);
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : body.size();
        EXPECT_EQ(arc_canon_bodychunk(msg, bytes_of(body) + from, to - from), ARC_STAT_OK);
        from = to;
    }
    // The hashed bytes are read after the close, so they include what closing adds, such as the
    // final CRLF or a completed CR.
    r.status = arc_canon_closebody(msg);
    r.bytes = hashed_bytes(c);
    if (r.status == ARC_STAT_OK) {
        r.digest = digest_hex(c);
    } else if (arc_geterror(msg) != nullptr) {
        r.error = arc_geterror(msg);
    }
    arc_canon_cleanup(msg);
    arc_free(msg);
    arc_close(lib);
    return r;
}

struct body_case {
    const char* name;
    int canon;
    bool fix;
    std::string body;
    std::string expected;  // canonical bytes
};

// Short names keep the table rows on one line.
constexpr int S = ARC_CANON_SIMPLE;
constexpr int R = ARC_CANON_RELAXED;

// Under simple, a line of only CR or LF bytes counts as empty. So "a\r\n\r\r\n" ends at "a\r\n",
// and when such a line is followed by content it comes out as a plain CRLF. A final lone CR
// becomes CRLF, so "b\r\r" keeps its first CR. With repair, bare CR and LF become CRLF before the
// rules apply.
const body_case body_cases[] = {
    {"simple: trailing empty lines dropped", S, false, "a\r\n\r\n\r\n", "a\r\n"},
    {"simple: inner empty line kept", S, false, "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
    {"simple: empty body is one CRLF", S, false, "", "\r\n"},
    {"simple: only empty lines", S, false, "\r\n\r\n\r\n", "\r\n"},
    {"simple: CR CR LF is an empty line", S, false, "a\r\n\r\r\n", "a\r\n"},
    {"simple: CR CR LF held back becomes CR LF", S, false, "a\r\n\r\r\nb\r\n", "a\r\n\r\nb\r\n"},
    {"simple: bare LF is content", S, false, "a\nb\r\n", "a\nb\r\n"},
    {"simple: bare CR and LF lead a line", S, false, "\n\rx\r\n", "\n\rx\r\n"},
    {"simple: blanks are content", S, false, "a \r\n \r\n", "a \r\n \r\n"},
    {"simple: missing final CRLF added", S, false, "a\r\nb", "a\r\nb\r\n"},
    {"simple: CR ending the body completed", S, false, "a\r\nb\r", "a\r\nb\r\n"},
    {"simple: only the last CR replaced", S, false, "b\r\r", "b\r\r\n"},
    {"simple: repair makes bare line ends CRLF", S, true, "a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
    {"simple: repair with empty lines", S, true, "a\n\n\n", "a\r\n"},
    {"simple: repair ends a final CR line", S, true, "a\r", "a\r\n"},
    {"relaxed: blanks collapse and trail off", R, false, "a  b\t\r\n", "a b\r\n"},
    {"relaxed: leading blanks become one space", R, false, " \t a\r\n", " a\r\n"},
    {"relaxed: line of blanks is empty", R, false, "a\r\n \t \r\n\r\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
    {"relaxed: trailing empty and blank lines dropped", R, false, "a\r\n  \r\n\r\n", "a\r\n"},
    {"relaxed: empty body", R, false, "", ""},
    {"relaxed: body ending in blanks", R, false, "a\r\nb  ", "a\r\nb\r\n"},
    {"relaxed: missing final CRLF added", R, false, "a\r\nabc", "a\r\nabc\r\n"},
    {"relaxed: final CR completed", R, false, "abc\r", "abc\r\n"},
    {"relaxed: CR before the final CR kept", R, false, "a \r\r", "a \r\r\n"},
    {"relaxed: 8-bit bytes kept", R, false, "caf\xc3\xa9  ol\xe9\r\n", "caf\xc3\xa9 ol\xe9\r\n"},
    {"relaxed: bare LF is content", R, false, "a\nb\r\n", "a\nb\r\n"},
    {"relaxed: CR CR LF keeps one CR", R, false, "a\r\r\n", "a\r\r\n"},
    {"relaxed: bare CR before a byte kept", R, false, "a\rb\r\n", "a\rb\r\n"},
    {"relaxed: bare CR before a blank kept", R, false, "a\r b\r\n", "a\r b\r\n"},
    {"relaxed: blanks before a bare CR become one space", R, false, "a \t\rb\r\n", "a \rb\r\n"},
    {"relaxed: blanks after a bare CR trail off", R, false, "a\r \t\r\n", "a\r\r\n"},
    {"relaxed: a line of a bare CR is not empty", R, false, "a\r\n \r\r\n", "a\r\n \r\r\n"},
    {"relaxed: repair of bare line ends", R, true, "a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
    {"relaxed: repair adds the final CRLF", R, true, "abc", "abc\r\n"},
    {"relaxed: repair and a final CR", R, true, "abc\r", "abc\r\n"},
    {"relaxed: repair, final blank line dropped", R, true, "a\n \n", "a\r\n"},
};

TEST(ArcCanon, BodyRules) {
    for (const auto& c : body_cases) {
        SCOPED_TRACE(c.name);
        const body_run r = run_body(c.canon, ARC_HASHTYPE_SHA256, c.fix, c.body);
        ASSERT_EQ(r.status, ARC_STAT_OK) << r.error;
        EXPECT_EQ(r.bytes, c.expected);
        EXPECT_EQ(r.digest, sha256_hex(c.expected));
    }
}

TEST(ArcCanon, RelaxedVeryLongRunHashesEveryByte) {
    // One 20000-byte line with a single 8-bit byte, cut at 1, 4095 and 9000, so it crosses chunk
    // edges mid-run; relaxed has no blank to change here and must pass every byte through.
    std::string line(20000, 'x');
    line[7000] = '\xff';
    const body_run r = run_body(R, ARC_HASHTYPE_SHA256, false, line + "\r\n", {1, 4095, 9000});
    ASSERT_EQ(r.status, ARC_STAT_OK);
    EXPECT_EQ(r.bytes, line + "\r\n");
}

// ---- Reference model ----
// The body rules written out plainly, byte by byte over the whole body, to
// check the chunked one-pass code on many bodies.

std::string repair_ref(std::string_view b) {
    // LF, CR LF and a CR followed by another byte each become one CRLF, so "a\nb\rc" gives
    // "a\r\nb\r\nc". The result then goes through simple_ref or relaxed_ref, which adds the final
    // CRLF a dropped last CR leaves out.
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i] == '\n') {
            out += "\r\n";
        } else if (b[i] == '\r') {
            if (i + 1 == b.size()) {
                break;  // a final CR waits for a byte that never comes
            }
            out += "\r\n";
            if (b[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += b[i];
        }
    }
    return out;
}

// Empty lines (CR and LF bytes only) are counted in blanks and written as plain CRLFs only once a
// non-empty line follows, so trailing ones vanish. An unterminated last line loses a final CR and
// gets CRLF. An empty result becomes one CRLF.
std::string simple_ref(std::string_view b) {
    std::string out;
    size_t blanks = 0;
    size_t pos = 0;
    while (pos < b.size()) {
        const size_t eol = b.find("\r\n", pos);
        const bool complete = eol != std::string_view::npos;
        std::string_view line = b.substr(pos, complete ? eol - pos : std::string_view::npos);
        pos = complete ? eol + 2 : b.size();
        const bool empty = line.find_first_not_of("\r\n") == std::string_view::npos;
        if (empty) {
            ++blanks;
            continue;
        }
        for (; blanks > 0; --blanks) {
            out += "\r\n";
        }
        if (!complete && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out += line;
        out += "\r\n";  // a last line without CRLF gets one
    }
    return out.empty() ? "\r\n" : out;
}

// RFC 6376 section 3.4.4 line by line: lines end at CR LF (a CR ending the
// body ends its last line); in each, runs of blanks become one space and
// blanks at the end go; empty lines at the end of the body go; every line
// left ends in CR LF. Every other byte, a bare CR or LF too, is content.
std::string relaxed_ref(std::string_view b) {
    // Unlike simple_ref, an empty or all-blank body gives zero bytes. A CR inside a line is not a
    // blank, so " \r" stays " \r": the blank before it becomes one space and is not at the line's
    // end.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < b.size()) {
        const size_t eol = b.find("\r\n", pos);
        std::string_view line = b.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
        pos = eol == std::string_view::npos ? b.size() : eol + 2;
        if (eol == std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::string out;
        for (size_t i = 0; i < line.size(); ++i) {
            const bool blank = line[i] == ' ' || line[i] == '\t';
            if (!blank) {
                out += line[i];
            } else if (i == 0 || (line[i - 1] != ' ' && line[i - 1] != '\t')) {
                out += ' ';
            }
        }
        if (out.ends_with(' ')) {
            out.pop_back();
        }
        lines.push_back(out);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    std::string out;
    for (const auto& line : lines) {
        out += line + "\r\n";
    }
    return out;
}

std::string random_body(std::mt19937& rng, size_t len) {
    // " " and "\r\n" appear twice so they come up more often. The body can overshoot len by the
    // last piece.
    static const char* const pieces[] = {"a",  "b",  "word",     "\xe9",         " ",
                                         " ",  "\t", "\r\n",     "\r\n",         "\r",
                                         "\n", "  ", "\r\n\r\n", "The quick fox"};
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::string b;
    while (b.size() < len) {
        b += pieces[pick(rng)];
    }
    return b;
}

std::vector<size_t> random_cuts(std::mt19937& rng, size_t len, size_t count) {
    std::vector<size_t> cuts;
    if (len < 2) {
        return cuts;
    }
    // Cuts lie in 1..len-1, so none falls at either end. Duplicates can occur and then feed an
    // empty chunk. Sorting gives the ascending order run_body needs, and bodies under 2 bytes get
    // no cuts.
    std::uniform_int_distribution<size_t> at(1, len - 1);
    for (size_t i = 0; i < count; ++i) {
        cuts.push_back(at(rng));
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Compares the chunked body code with the model on random bodies.
void check_against_reference() {
    // A fixed seed makes every failure repeat. Every tenth round uses a body of 3000 + round bytes
    // to span many blocks; the others use 0 to 96 bytes.
    std::mt19937 rng(20261210);
    for (int round = 0; round < 400; ++round) {
        const size_t len = round % 10 == 0 ? 3000 + round : static_cast<size_t>(round % 97);
        const std::string body = random_body(rng, len);
        const auto cuts = random_cuts(rng, body.size(), 1 + round % 5);
        for (const bool fix : {false, true}) {
            SCOPED_TRACE("round " + std::to_string(round) + (fix ? " repair" : ""));
            // With repair, the models are applied to repair_ref's output, mirroring the library's
            // ARC_LIBFLAGS_FIXCRLF. SHA-1 is used because only the hashed bytes are compared.
            const std::string input = fix ? repair_ref(body) : body;
            const body_run s = run_body(S, ARC_HASHTYPE_SHA1, fix, body, cuts);
            ASSERT_EQ(s.status, ARC_STAT_OK);
            ASSERT_EQ(s.bytes, simple_ref(input));
            const body_run r = run_body(R, ARC_HASHTYPE_SHA1, fix, body, cuts);
            ASSERT_EQ(r.status, ARC_STAT_OK);
            ASSERT_EQ(r.bytes, relaxed_ref(input));
        }
    }
}

TEST(ArcCanon, BodyMatchesReferenceModel) {
    // Once with the widest scanners the processor has, once with the 16-byte ones.
    for (const bool generic : {false, true}) {
        SCOPED_TRACE(generic ? "16-byte scanners" : "widest scanners");
        arc_canon_generic_scanners(generic);
        check_against_reference();
    }
    // The setting is restored afterward so later tests run with the widest scanners again.
    arc_canon_generic_scanners(false);
}

std::string repeated(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Mail-like bodies: lines of words long enough for the body code's 64-byte
// blocks, between them every shape the rules treat differently: blanks of
// every kind and length (some longer than a block) inside lines, at their
// ends and at their starts, empty lines alone and in runs longer than a
// block, lines of blanks only, bare CR and LF, CR CR LF, 8-bit bytes, and an
// end with or without its CR LF, after empty or blank lines or not.
std::string mail_like_body(std::mt19937& rng, size_t len) {
    // 100 bytes of alternating blanks and 70 empty lines (140 bytes), both longer than one 64-byte
    // block.
    static const std::string long_blanks = repeated(" \t", 50);
    static const std::string long_empty = repeated("\r\n", 70);
    static const char* const words[] = {"the", "message", "relayed", "a",   "caf\xc3\xa9",
                                        "x",   "list",    "through", "\xff"};
    static const char* const gaps[] = {" ",   " ",    " ",       " ",   "\t",    "  ",
                                       " \t", "\t\t", "    \t ", " \r", "\t\r ", "\r"};
    static const char* const ends[] = {"\r\n",  "\r\n",     "\r\n",     "\r\n",   "\r\n",
                                       " \r\n", "\t\r\n",   "  \t\r\n", "\r\r\n", "\n",
                                       "\r",    "\r\n\r\n", " \r \r\n"};
    static const std::string lines[] = {"\r\n",
                                        "\r\n\r\n",
                                        " \t \r\n",
                                        "  indented",
                                        "\tx",
                                        "\rx",
                                        "\nx",
                                        "\r\r\n",
                                        long_empty,
                                        long_blanks + "\r\n",
                                        long_blanks + "x",
                                        "x" + long_blanks + "y",
                                        "x" + long_blanks + "\r\n"};
    std::uniform_int_distribution<int> pct(0, 99);
    std::string b;
    while (b.size() < len) {
        // About 15% of the time a special line is added; otherwise a line of words grows to a
        // target of 20 to 218 bytes, with gaps between the words, and gets one of the ends.
        if (pct(rng) < 15) {
            b += lines[static_cast<size_t>(pct(rng)) % std::size(lines)];
            continue;
        }
        const size_t target = 20 + static_cast<size_t>(pct(rng)) * 2;
        const size_t start = b.size();
        while (b.size() - start < target) {
            if (b.size() != start) {
                b += gaps[static_cast<size_t>(pct(rng)) % std::size(gaps)];
            }
            b += words[static_cast<size_t>(pct(rng)) % std::size(words)];
        }
        b += ends[static_cast<size_t>(pct(rng)) % std::size(ends)];
    }
    // The body ends in one of six ways: unterminated text, text then blanks, two empty lines, a
    // long run of empty lines, a blank line among empty lines, or nothing added.
    switch (pct(rng) % 6) {
        case 0:
            b += "tail";
            break;
        case 1:
            b += "tail \t";
            break;
        case 2:
            b += "\r\n\r\n";
            break;
        case 3:
            b += long_empty;
            break;
        case 4:
            b += "\r\n" + long_blanks + "\r\n" + long_empty;
            break;
        default:
            break;
    }
    return b;
}

// Compares the chunked body code with the model on mail-like bodies, cut at
// random places and into pieces of one size, at every vector width the
// processor has (0: none, as on other processors).
TEST(ArcCanon, MailLikeBodiesMatchReferenceModelAtEveryVectorWidth) {
    // Width 0 stands for no vector code. Each width gets the same seed, so all widths see the same
    // bodies; the width is reset to 64 at the end.
    for (const size_t width : {64, 32, 16, 0}) {
        arc_canon_vector_width(width);
        std::mt19937 rng(20261211);
        for (int round = 0; round < 120; ++round) {
            const std::string body = mail_like_body(rng, 64 + static_cast<size_t>(round) * 37);
            // Each body is fed whole, then cut at random places, then cut into equal pieces of 1
            // to 200 bytes.
            std::vector<std::vector<size_t>> cuttings = {
                {}, random_cuts(rng, body.size(), 1 + round % 7)};
            const size_t piece = 1 + static_cast<size_t>(rng() % 200);
            cuttings.emplace_back();
            for (size_t at = piece; at < body.size(); at += piece) {
                cuttings.back().push_back(at);
            }
            for (const auto& cuts : cuttings) {
                for (const bool fix : {false, true}) {
                    SCOPED_TRACE("width " + std::to_string(width) + ", round " +
                                 std::to_string(round) + ", " + std::to_string(cuts.size()) +
                                 " cuts" + (fix ? ", repair" : ""));
                    const std::string input = fix ? repair_ref(body) : body;
                    const body_run s = run_body(S, ARC_HASHTYPE_SHA1, fix, body, cuts);
                    ASSERT_EQ(s.status, ARC_STAT_OK);
                    ASSERT_EQ(s.bytes, simple_ref(input));
                    const body_run r = run_body(R, ARC_HASHTYPE_SHA1, fix, body, cuts);
                    ASSERT_EQ(r.status, ARC_STAT_OK);
                    ASSERT_EQ(r.bytes, relaxed_ref(input));
                }
            }
        }
    }
    arc_canon_vector_width(64);
}

// Every shape the rules treat differently, placed at every offset of the
// body code's 64-byte blocks and at their edges, between plain text that
// keeps the blocks going.
TEST(ArcCanon, EveryShapeAtEveryOffsetOfABlock) {
    // Each shape ends in 'b', so it is never the end of the body and is judged as inner content.
    static const char* const shapes[] = {
        " \rb",      "\t\rb",      "  b",     " \tb",          "\tb",         " \r\nb",  "\t \r\nb",
        "\r\n\r\nb", "\r\n \r\nb", "\r\n b",  "\r\n\r\n\r\nb", "\r\r\nb",     "\n\r\nb", "\r\n\nb",
        "\r\n\rb",   "\r \r\nb",   "\r\n\tb", "\r\n\r\n b",    "\r\n\r\n\rb", "b",
    };
    const std::string tail = std::string(200, 'c') + "\r\n";
    for (const size_t width : {64, 32, 16, 0}) {
        arc_canon_vector_width(width);
        for (const char* shape : shapes) {
            // Prefix lengths 0 to 131 move each shape across every offset of two 64-byte blocks
            // and past the edge of a third; the 200-byte tail keeps the blocks going after it.
            for (size_t at = 0; at < 2 * 64 + 4; ++at) {
                const std::string body = std::string(at, 'a') + shape + tail;
                SCOPED_TRACE("width " + std::to_string(width) + ", shape at " + std::to_string(at) +
                             ": " + body.substr(at, 8));
                ASSERT_EQ(run_body(S, ARC_HASHTYPE_SHA1, false, body).bytes, simple_ref(body));
                ASSERT_EQ(run_body(R, ARC_HASHTYPE_SHA1, false, body).bytes, relaxed_ref(body));
            }
        }
    }
    arc_canon_vector_width(64);
}

// ---- Chunking ----

std::vector<std::string> tricky_bodies() {
    // Covers an empty body, an unterminated one, one ending in blanks, bare CR and LF, a
    // 10000-byte line with one blank and 9000 blanks between two letters, plus six random bodies
    // from a fixed seed.
    std::vector<std::string> bodies = {
        "a\r\nb\r\n",
        "line one\r\n\r\n\r\nline two  \t\r\n\r\n",
        "x\r",
        "\r\n\r\r\n\r\n a \r\n",
        "a\r\r\r\nb\n\n\r\n",
        "words  with    blanks\t\t inside  \r\n  \r\n",
        "bare\rcr and bare\nlf\r\n",
        "end without crlf",
        "end in blanks   ",
        "",
    };
    std::string longline(10000, 'q');
    longline[5000] = ' ';
    bodies.push_back(longline + "\r\n");
    std::string blanks = "a" + std::string(9000, ' ') + "b\r\n";
    bodies.push_back(blanks);
    std::mt19937 rng(7);
    for (int i = 0; i < 6; ++i) {
        bodies.push_back(random_body(rng, 700));
    }
    return bodies;
}

TEST(ArcCanon, ChunkingNeverChangesTheDigest) {
    std::mt19937 rng(12345);
    const auto bodies = tricky_bodies();
    for (size_t bi = 0; bi < bodies.size(); ++bi) {
        const std::string& body = bodies[bi];
        std::vector<size_t> every;
        // One cut after every byte, so the body arrives in one-byte chunks.
        for (size_t i = 1; i < body.size(); ++i) {
            every.push_back(i);
        }
        for (const int canon : {S, R}) {
            for (const bool fix : {false, true}) {
                SCOPED_TRACE("body " + std::to_string(bi) + (canon == S ? " simple" : " relaxed") +
                             (fix ? " repair" : ""));
                const body_run whole = run_body(canon, ARC_HASHTYPE_SHA256, fix, body);
                const body_run bytewise = run_body(canon, ARC_HASHTYPE_SHA256, fix, body, every);
                // The status and digest from one-byte chunks and from five random cuttings must
                // all equal those from the whole body, for both rules, with and without repair.
                EXPECT_EQ(bytewise.status, whole.status);
                EXPECT_EQ(bytewise.digest, whole.digest);
                for (int k = 0; k < 5; ++k) {
                    const auto cuts = random_cuts(rng, body.size(), 1 + k * 3);
                    const body_run cut = run_body(canon, ARC_HASHTYPE_SHA256, fix, body, cuts);
                    EXPECT_EQ(cut.status, whole.status);
                    EXPECT_EQ(cut.digest, whole.digest);
                }
            }
        }
    }
}

// ---- Known answers ----
// Digests computed with `printf ... | openssl dgst -sha1 / -sha256`.

struct known_answer {
    const char* name;
    int canon;
    std::string body;
    std::string canonical;
    const char* sha1;
    const char* sha256;
};

// Each row gives the raw body, its canonical bytes and both digests of those bytes. In the relaxed
// row the blank runs collapse, the trailing tab goes, and the empty and blank lines at the end are
// dropped.
const known_answer body_answers[] = {
    {"simple", S, "Hello World\r\n\r\n\r\n", "Hello World\r\n",
     "83eb531bfd10f917770441c7f548dcd841e70fdd",
     "b08022d315cf1eb12d2665bded0e6af40653c0a0be975232fb49bcbd021cfc36"},
    {"relaxed", R, " Hello \t World \r\nfoo\t\r\n\r\n \r\n", " Hello World\r\nfoo\r\n",
     "dab03ae9f8650fe4fcff8ed9e8e2bcb9d67c5900",
     "e7e4d9b9489364790d774df9225181f50cdfc3a01f7cab69992f49ac4d2485e2"},
    {"relaxed 8-bit", R, "caf\xc3\xa9  ol\xe9\r\n", "caf\xc3\xa9 ol\xe9\r\n",
     "862e0ab30ca2c23c41398cf55a33c2e716c80eed",
     "1fc9cdc9fe63b33d61df2bb2c9146d7a7ad83b590885c5f7a251946574ac9d24"},
    // RFC 6376 section 3.4.3: the simple form of an empty body is one CRLF,
    // whose SHA-256 is the well-known bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=.
    {"empty simple", S, "", "\r\n", "ba8ab5a0280b953aa97435ff8946cbcbb2755a27",
     "7eb70257593da06f682a3ddda54a9d260d4fc514f645237f5ca74b08f8da61a6"},
    {"empty relaxed", R, "\r\n", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    // A bare CR is content under the relaxed rules, as for other verifiers.
    {"relaxed bare CR", R, "a\rb\r\n", "a\rb\r\n", "506b0ff1d724e6b23971b9c4a5fe512fc691e4c5",
     "2f2291ad568eae2eb34fc7c93725966d7d1d26fbcd4150a5cb968262b60d6ac1"},
    {"relaxed bare CR, blank", R, "a\r b\r\n", "a\r b\r\n",
     "a0eb0187f30f0b02f33dc8ffead1e026ee8c1d59",
     "605d9623e898211ee48eae492b9236cfd16d8bdeb9092b82761b685f6e1af62a"},
    {"relaxed blanks, bare CR", R, "x \t \ry\r\n", "x \ry\r\n",
     "f44dd89b06115f95e452afc70195092dc07feca1",
     "e9bc722bf927aa4ecf94e01102814e056615d9460cb2904e6b2e3bdde507f11b"},
};

TEST(ArcCanon, KnownBodyDigests) {
    // The bytes are checked along with each digest, so a wrong canonical form can be told apart
    // from a wrong digest.
    for (const auto& k : body_answers) {
        SCOPED_TRACE(k.name);
        const body_run one = run_body(k.canon, ARC_HASHTYPE_SHA1, false, k.body);
        EXPECT_EQ(one.bytes, k.canonical);
        EXPECT_EQ(one.digest, k.sha1);
        const body_run two = run_body(k.canon, ARC_HASHTYPE_SHA256, false, k.body);
        EXPECT_EQ(two.bytes, k.canonical);
        EXPECT_EQ(two.digest, k.sha256);
    }
}

TEST_F(CanonTest, KnownHeaderDigests) {
    struct {
        int canon;
        int hashtype;
        const char* canonical;
        const char* digest;
    } const answers[] = {
        {R, ARC_HASHTYPE_SHA1, "subject:Hello World\r\n",
         "f7337d8052382bd49844c4236d3d035ee9ae41a6"},
        {R, ARC_HASHTYPE_SHA256, "subject:Hello World\r\n",
         "4d983a870eca4021e70e56b2ec1e720d9212bfb9bcae699405846ae32fdc5b3e"},
        {S, ARC_HASHTYPE_SHA1, "SubJect : Hello\r\n\tWorld  \r\n",
         "f69fe6d586f76aade3c79a82e6f02a5a90986ced"},
        {S, ARC_HASHTYPE_SHA256, "SubJect : Hello\r\n\tWorld  \r\n",
         "226f2244277b82298fd4f10a4b371ddad7b093d0e248bcb73d2af2442e0f98de"},
    };
    // Runs the header hash by hand, without runheaders: select "subject", canonicalize it with
    // CRLF, buffer it and finalize. The hash then holds only that field, and the signature passed
    // to arc_add_canon is never added.
    for (const auto& k : answers) {
        SCOPED_TRACE(k.canonical);
        new_message();
        add_fields({"SubJect : Hello\r\n\tWorld  ", "Sig: b=x"});
        arc_canon* c = nullptr;
        ASSERT_EQ(arc_add_canon(msg_, ARC_CANONTYPE_HEADER, k.canon, k.hashtype, "subject",
                                field(1), -1, &c),
                  ARC_STAT_OK);
        ASSERT_EQ(arc_canon_init(msg_, true, false), ARC_STAT_OK);
        // Hash only the selected field: the signature part is checked elsewhere.
        arc_hdr* ptrs[2];
        ASSERT_EQ(arc_canon_selecthdrs(msg_, "subject", ptrs, 2), 1);
        arc_dstring* d = arc_dstring_new(msg_, 64, 0);
        ASSERT_EQ(
            arc_canon_header_string(d, k.canon, ptrs[0]->hdr_text, ptrs[0]->hdr_textlen, true),
            ARC_STAT_OK);
        arc_canon_buffer(c, reinterpret_cast<unsigned char*>(arc_dstring_get(d)),
                         static_cast<size_t>(arc_dstring_len(d)));
        arc_canon_finalize(c);
        arc_dstring_free(d);
        EXPECT_EQ(hashed_bytes(c), k.canonical);
        EXPECT_EQ(digest_hex(c), k.digest);
    }
}

// ---- Digests and c= ----

TEST(ArcCanon, ParsesCanonValues) {
    struct {
        const char* value;
        ARC_STAT status;
        int hdr;
        int body;
    } const cases[] = {
        {"relaxed", ARC_STAT_OK, R, S},
        {"simple/relaxed", ARC_STAT_OK, S, R},
        {"RELAXED/Relaxed", ARC_STAT_OK, R, R},
        {"/relaxed", ARC_STAT_OK, R, S},
        {"relaxed/simple/extra", ARC_STAT_OK, R, S},
        {"relaxed/bogus", ARC_STAT_INVALID, R, -7},
        {"bogus", ARC_STAT_INVALID, -7, -7},
        {"", ARC_STAT_INVALID, -7, -7},
        {"/", ARC_STAT_INVALID, -7, -7},
    };
    // Both outputs start at -7, so each row shows what the parser wrote. On "relaxed/bogus" the
    // header part is stored before the body part fails; on "bogus", "", and "/" neither is
    // written. A third part is ignored and case does not matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string v = c.value;
        int hdr = -7;
        int body = -7;
        EXPECT_EQ(arc_parse_canon_t(v.data(), &hdr, &body), c.status);
        EXPECT_EQ(hdr, c.hdr);
        EXPECT_EQ(body, c.body);
    }
}

TEST_F(CanonTest, DigestsOnlyWhenFinished) {
    new_message();
    arc_canon* body = nullptr;
    ASSERT_EQ(
        arc_add_canon(msg_, ARC_CANONTYPE_BODY, S, ARC_HASHTYPE_SHA1, nullptr, nullptr, -1, &body),
        ARC_STAT_OK);
    // Reports ULONG_MAX while the body hash is open and 0 once it is closed.
    EXPECT_EQ(arc_canon_minbody(msg_), ULONG_MAX);
    // Initialised without a temporary file, so hc_tmpfd stays -1.
    ASSERT_EQ(arc_canon_init(msg_, false, false), ARC_STAT_OK);
    EXPECT_EQ(body->canon_hash->hc_tmpfd, -1);
    unsigned char* d = nullptr;
    size_t len = 0;
    EXPECT_EQ(arc_canon_getfinal(body, &d, &len), ARC_STAT_INVALID);
    ASSERT_EQ(arc_canon_closebody(msg_), ARC_STAT_OK);
    // An empty simple body closes as one CRLF, so canon_wrote is 2.
    EXPECT_EQ(arc_canon_minbody(msg_), 0UL);
    ASSERT_EQ(arc_canon_getfinal(body, &d, &len), ARC_STAT_OK);
    EXPECT_EQ(hex(d, len), "ba8ab5a0280b953aa97435ff8946cbcbb2755a27");  // the empty body's CRLF
    // A second close leaves a finished hash alone, and later chunks are ignored.
    ASSERT_EQ(arc_canon_bodychunk(msg_, bytes_of("more\r\n"), 6), ARC_STAT_OK);
    ASSERT_EQ(arc_canon_closebody(msg_), ARC_STAT_OK);
    // Still 2: neither the chunk sent after the close nor the second close added bytes.
    EXPECT_EQ(body->canon_wrote, 2U);
    void* hh = nullptr;
    void* bh = nullptr;
    size_t hl = 0;
    size_t bl = 0;
    // With only a body hash added to this message, asking for the header and body hashes together
    // fails with ARC_STAT_INVALID.
    EXPECT_EQ(arc_canon_gethashes(msg_, &hh, &hl, &bh, &bl), ARC_STAT_INVALID);
}

// These three build raw ARC fields for instance i; the message signature and seal carry folds
// ("\r\n\tMORE", "\r\n\t==").
std::string aar(int i) {
    return "ARC-Authentication-Results: i=" + std::to_string(i) + "; mx.example; spf=pass";
}
std::string ams(int i) {
    return "ARC-Message-Signature: i=" + std::to_string(i) +
           "; a=rsa-sha256; c=relaxed/relaxed; d=d" + std::to_string(i) +
           ".example; s=s; h=from:subject; bh=BH=; b=SIG" + std::to_string(i) + "\r\n\tMORE";
}
std::string as(int i) {
    return "ARC-Seal: i=" + std::to_string(i) + "; a=rsa-sha256; cv=" + (i == 1 ? "none" : "pass") +
           "; d=d" + std::to_string(i) + ".example; s=s; t=1; b=SEAL" + std::to_string(i) +
           "\r\n\t==";
}
// Relaxed canonical forms of the builders above: lowercase name, no blank after the colon, each
// fold turned into one space, and a CRLF at the end.
std::string aar_c(int i) {
    return "arc-authentication-results:i=" + std::to_string(i) + "; mx.example; spf=pass\r\n";
}
std::string ams_c(int i) {
    return "arc-message-signature:i=" + std::to_string(i) +
           "; a=rsa-sha256; c=relaxed/relaxed; d=d" + std::to_string(i) +
           ".example; s=s; h=from:subject; bh=BH=; b=SIG" + std::to_string(i) + " MORE\r\n";
}
// With stripped set, the seal ends at "b=" with no CRLF, as it must when it is the field being
// verified and so comes last in the hash.
std::string as_c(int i, bool stripped) {
    return "arc-seal:i=" + std::to_string(i) + "; a=rsa-sha256; cv=" + (i == 1 ? "none" : "pass") +
           "; d=d" + std::to_string(i) +
           ".example; s=s; t=1; b=" + (stripped ? "" : "SEAL" + std::to_string(i) + " ==\r\n");
}

TEST_F(CanonTest, ReleasesEverything) {
    if (!velmora_test::allocator_installed()) {
        GTEST_SKIP() << "no counting allocator";
    }
    // The live count is taken before the library exists. A whole signing run with repair, freed,
    // must bring it back to that value.
    const long before = velmora_test::live_allocations();
    {
        arc_library* lib = arc_init();
        unsigned flags = ARC_LIBFLAGS_FIXCRLF;
        arc_options(lib, ARC_OP_SETOPT, ARC_OPTS_FLAGS, &flags, sizeof flags);
        arc_msg* msg = arc_message(lib, R, R, ARC_ALG_RSASHA256, ARC_MODE_SIGN, nullptr);
        const std::string f = "From: a";
        ASSERT_EQ(arc_header_field(msg, bytes_of(f), f.size()), ARC_STAT_OK);
        ASSERT_EQ(arc_eoh(msg), ARC_STAT_OK);
        ASSERT_EQ(arc_body(msg, bytes_of("a\nb\r\n"), 5), ARC_STAT_OK);
        arc_free(msg);
        arc_close(lib);
    }
    EXPECT_EQ(velmora_test::live_allocations(), before);
}

TEST_F(CanonTest, AllocationFailuresAreReportedAndLeakNothing) {
    if (!velmora_test::allocator_installed()) {
        GTEST_SKIP() << "no counting allocator";
    }
    set_flags(ARC_LIBFLAGS_FIXCRLF);
    // Each step may fail under an injected allocation failure, and each failure path frees msg. A
    // failing arc_eoh must report NORESOURCE or SYNTAX and leave an error text. ERR_clear_error
    // empties libcrypto's error queue so one run's errors do not reach the next.
    auto run = [this] {
        arc_msg* msg =
            arc_message(lib_, R, S, ARC_ALG_RSASHA256, ARC_MODE_SIGN | ARC_MODE_VERIFY, nullptr);
        if (msg == nullptr) {
            return;
        }
        for (const std::string& f : {aar(1), ams(1), as(1), "From: a"s}) {
            if (arc_header_field(msg, bytes_of(f), f.size()) != ARC_STAT_OK) {
                arc_free(msg);
                return;
            }
        }
        const ARC_STAT eoh = arc_eoh(msg);
        if (eoh == ARC_STAT_OK) {
            const ARC_STAT body = arc_body(msg, bytes_of("a  b\n"), 5);
            EXPECT_TRUE(body == ARC_STAT_OK || body == ARC_STAT_NORESOURCE);
            if (body == ARC_STAT_OK) {
                EXPECT_EQ(arc_canon_closebody(msg), ARC_STAT_OK);
            }
        } else {
            EXPECT_TRUE(eoh == ARC_STAT_NORESOURCE || eoh == ARC_STAT_SYNTAX) << eoh;
            EXPECT_NE(arc_geterror(msg), nullptr);
        }
        arc_free(msg);
        ERR_clear_error();
    };
    run();  // warms libcrypto's caches
    // Taken after the warm-up, so the caches libcrypto fills once are not counted as leaks.
    const long start = velmora_test::live_allocations();
    const long points = velmora_test::for_each_allocation_failure(run);
    // The helper reports the points it went through, and more than 15 are expected for this run;
    // the live count must come back to start after all of them.
    EXPECT_GT(points, 15);
    EXPECT_EQ(velmora_test::live_allocations(), start);
}

// ---- Whole messages ----

struct tmp_dir {
    tmp_dir() {
        // mkdtemp replaces the XXXXXX in the buffer, which is then copied into path. On failure
        // path is empty, which every test using it checks first.
        char name[] = "/tmp/arc-canon-test.XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~tmp_dir() {
        // Only the plain files listed by files() are removed before rmdir, so the directory is
        // expected to hold no subdirectories or dot files.
        for (const auto& f : files()) {
            unlink((path + "/" + f).c_str());
        }
        rmdir(path.c_str());
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(path.c_str())) {
            while (const dirent* e = readdir(d)) {
                // Skips ".", ".." and any other name starting with a dot.
                if (e->d_name[0] != '.') {
                    out.emplace_back(e->d_name);
                }
            }
            closedir(d);
        }
        // Sorted so the listing does not depend on readdir's order.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string path;
};

TEST_F(CanonTest, SealHashInputOfThreeInstances) {
    tmp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(arc_options(lib_, ARC_OP_SETOPT, ARC_OPTS_TMPDIR, dir.path.data(), dir.path.size()),
              ARC_STAT_OK);
    set_flags(ARC_LIBFLAGS_KEEPFILES);
    new_message(ARC_MODE_VERIFY | ARC_MODE_SIGN);
    // Sets are added newest first, top to bottom, as they stand in a message.
    add_fields({as(3), ams(3), aar(3), as(2), ams(2), aar(2), as(1), ams(1), aar(1),
                "From: a@example", "Subject: s"});
    ASSERT_EQ(arc_eoh(msg_), ARC_STAT_OK) << arc_geterror(msg_);
    ASSERT_EQ(msg_->arc_nsets, 3U);
    ASSERT_EQ(msg_->arc_cstate, ARC_CHAIN_NONE);

    // Validating instance i covers the sets 1..i, its own seal without b=.
    const std::string expected[] = {
        aar_c(1) + ams_c(1) + as_c(1, true),
        aar_c(1) + ams_c(1) + as_c(1, false) + aar_c(2) + ams_c(2) + as_c(2, true),
        aar_c(1) + ams_c(1) + as_c(1, false) + aar_c(2) + ams_c(2) + as_c(2, false) + aar_c(3) +
            ams_c(3) + as_c(3, true),
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i + 1));
        arc_canon* s = msg_->arc_sealcanons[i];
        EXPECT_EQ(hashed_bytes(s), expected[i]);
        void* digest = nullptr;
        size_t len = 0;
        // The digest fetched by instance number must match the SHA-256 of exactly the bytes its
        // file holds.
        ASSERT_EQ(arc_canon_getsealhash(msg_, i + 1, &digest, &len), ARC_STAT_OK);
        EXPECT_EQ(hex(static_cast<unsigned char*>(digest), len), sha256_hex(expected[i]));
    }
    // Printed with printf '...' | openssl dgst -sha256 from the bytes above.
    EXPECT_EQ(digest_hex(msg_->arc_sealcanons[1]),
              "832ce1ac1a4ef58147d9afa0b3d66daa6710289251964855bc8133f41168cb97");

    // The new seal has every existing set, whole, and then the new fields.
    const std::string existing = aar_c(1) + ams_c(1) + as_c(1, false) + aar_c(2) + ams_c(2) +
                                 as_c(2, false) + aar_c(3) + ams_c(3) + as_c(3, false);
    // The new set's seal hash starts with all three existing sets whole, each seal keeping its b=
    // and its CRLF.
    arc_canon_buffer(msg_->arc_sealcanon, nullptr, 0);
    EXPECT_EQ(hashed_bytes(msg_->arc_sealcanon), existing);
    std::string new_aar = "ARC-Authentication-Results:i=4; mx.example";
    // The new results field is parsed into a one-element seal list (head and tail are the same
    // field), and arc_canon_add_to_seal appends its relaxed form with CRLF.
    ASSERT_EQ(arc_parse_header_field(msg_, bytes_of(new_aar), new_aar.size(), &msg_->arc_sealhead),
              ARC_STAT_OK);
    msg_->arc_sealtail = msg_->arc_sealhead;
    ASSERT_EQ(arc_canon_add_to_seal(msg_), ARC_STAT_OK);
    std::string new_as = "ARC-Seal:i=4; cv=pass; b=";
    arc_hdr as_hdr = field_over(new_as, 8);
    // The new seal goes last, without a CRLF, and finishes the hash, so its digest can then be
    // fetched.
    ASSERT_EQ(arc_canon_signature(msg_, &as_hdr, ARC_CANONTYPE_SEAL), ARC_STAT_OK);
    const std::string all =
        existing + "arc-authentication-results:i=4; mx.example\r\narc-seal:i=4; cv=pass; b=";
    EXPECT_EQ(hashed_bytes(msg_->arc_sealcanon), all);
    EXPECT_EQ(digest_hex(msg_->arc_sealcanon), sha256_hex(all));

    // Every hash left one file: header, body and three seals to validate,
    // header, seal and body of the new set.
    EXPECT_EQ(dir.files().size(), 5U + 3U);
}

TEST_F(CanonTest, UnwritableTempDirFailsEndOfHeader) {
    const char* dir = "/nonexistent/arc-canon-test";
    ASSERT_EQ(
        arc_options(lib_, ARC_OP_SETOPT, ARC_OPTS_TMPDIR, const_cast<char*>(dir), strlen(dir)),
        ARC_STAT_OK);
    set_flags(ARC_LIBFLAGS_KEEPFILES);
    new_message(ARC_MODE_SIGN);
    add_fields({"From: a"});
    // With files kept and the directory impossible to create, the hash setup fails, and the end of
    // the header reports ARC_STAT_SYNTAX with that error text.
    EXPECT_EQ(arc_eoh(msg_), ARC_STAT_SYNTAX);
    EXPECT_STREQ(arc_geterror(msg_), "arc_canon_init() failed");
}

TEST_F(CanonTest, KeptFilesHoldTheHashedBytes) {
    tmp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(arc_options(lib_, ARC_OP_SETOPT, ARC_OPTS_TMPDIR, dir.path.data(), dir.path.size()),
              ARC_STAT_OK);
    set_flags(ARC_LIBFLAGS_KEEPFILES);
    new_message(ARC_MODE_VERIFY | ARC_MODE_SIGN);
    add_fields({as(1), ams(1), aar(1), "From: a@example", "Subject:  Two  blanks",
                "Authentication-Results: mx; ok"});
    ASSERT_EQ(arc_eoh(msg_), ARC_STAT_OK) << arc_geterror(msg_);
    // Relaxed turns this body into "Hi there\r\n", and the validating and sealing body hashes both
    // hold that.
    const std::string body = "Hi  there \r\n\r\n\r\n";
    ASSERT_EQ(arc_body(msg_, bytes_of(body), body.size()), ARC_STAT_OK);
    ASSERT_EQ(arc_canon_closebody(msg_), ARC_STAT_OK);
    // Finish the two generating hashes the way sealing does.
    std::string new_ams = "ARC-Message-Signature:i=2; b=";
    std::string new_as = "ARC-Seal:i=2; cv=pass; b=";
    arc_hdr ams_hdr = field_over(new_ams, 21);
    arc_hdr as_hdr = field_over(new_as, 8);
    ASSERT_EQ(arc_canon_signature(msg_, &ams_hdr, ARC_CANONTYPE_AMS), ARC_STAT_OK);
    ASSERT_EQ(arc_canon_signature(msg_, &as_hdr, ARC_CANONTYPE_SEAL), ARC_STAT_OK);

    std::vector<std::string> contents;
    for (const auto& f : dir.files()) {
        // rfind at position 0 tests that the name starts with "arc.", and the name must be 10
        // characters long.
        EXPECT_EQ(f.rfind("arc.", 0), 0U) << f;
        EXPECT_EQ(f.size(), 10U) << f;
        contents.push_back(velmora_test::read_file(dir.path + "/" + f));
    }
    std::vector<std::string> expected = {
        // validation: header hash, body hash, seal of instance 1
        "from:a@example\r\nsubject:Two blanks\r\n" + ams_c(1).substr(0, ams_c(1).find("b=SIG") + 2),
        "Hi there\r\n",
        aar_c(1) + ams_c(1) + as_c(1, true),
        // sealing: header hash (no ARC field), seal, body hash
        "from:a@example\r\nsubject:Two blanks\r\narc-message-signature:i=2; b=",
        aar_c(1) + ams_c(1) + as_c(1, false) + "arc-seal:i=2; cv=pass; b=",
        "Hi there\r\n",
    };
    // Both lists are sorted, so the match does not depend on which file name each hash got.
    std::sort(contents.begin(), contents.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents, expected);
}

}  // namespace
