// SPDX-License-Identifier: BSD-2-Clause
// arc-seal_test.cc - sealing: generated sets validate as an MTA writes them,
// keep their lines within 998 octets, seal a failed chain over the new set
// alone, stop at instance 50, and follow the field layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "chain-support.h"
#include "test-support.h"

using namespace chain_test;

namespace {

constexpr const char* base_message =
    "From: Alice <alice@d0.example>\r\n"
    "To: bob@example.net\r\n"
    "Subject: quarterly figures\r\n"
    "Date: Thu, 10 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <1@d0.example>\r\n"
    "Received: from client.d0.example by mx.d0.example;\r\n"
    "\tThu, 10 Dec 2026 10:00:00 +0000\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "  the figures   follow.\r\n"
    "\r\n"
    "\r\n";

class SealTest : public ::testing::Test {
  protected:
    void SetUp() override {
        keyfile_ = write_key_file({{"s1._domainkey.d1.example", key_of_bits(2048).record},
                                   {"s2._domainkey.d2.example", key_of_bits(1024).record},
                                   {"sel._domainkey.d1.exampl", key_of_bits(2048).record},
                                   {"s8._domainkey.d8.example", key_of_bits(8192).record}});
        ASSERT_FALSE(keyfile_.empty());
        lib_ = make_library(keyfile_);
        ASSERT_TRUE(lib_);
        msg_ = split_message(base_message);
    }
    void TearDown() override {
        lib_.reset();
        remove_file(keyfile_);
    }
    seal_params params(int bits = 2048) const {
        seal_params p;
        p.key = key_of_bits(bits).pem;
        return p;
    }

    std::string keyfile_;
    lib_ptr lib_;
    message msg_;
};

// Seals `m` and keeps the message handle, so the tests can look at the set.
struct sealed {
    msg_ptr msg;
    arc_hdr* set = nullptr;
    ARC_STAT status = ARC_STAT_INTERNAL;
};
sealed seal_keep(arc_library* lib, const message& m, const seal_params& p, int force_cv = -2) {
    sealed s;
    s.msg = run_message(lib, m, p.mode, p.canonhdr, p.canonbody, p.alg);
    if (s.msg) {
        if (force_cv != -2) {
            arc_set_cv(s.msg.get(), force_cv);
        }
        s.status = arc_getseal(
            s.msg.get(), &s.set, p.authservid.c_str(), p.selector.c_str(), p.domain.c_str(),
            reinterpret_cast<const unsigned char*>(p.key.data()), p.key.size(), p.results);
    }
    return s;
}

std::string tag(arc_hdr* set, int field, const char* name) {
    auto tags = tags_of(arc_hdr_value(set_field(set, field)));
    return tags.count(name) != 0 ? tags[name] : "(none)";
}

TEST_F(SealTest, SealedSetsValidateAsAnMtaWritesThem) {
    struct row {
        const char* name;
        int canonhdr;
        int canonbody;
        int alg;
        const char* c;
        const char* a;
    };
    const row rows[] = {
        {"simple/simple", ARC_CANON_SIMPLE, ARC_CANON_SIMPLE, ARC_ALG_RSASHA256, "simple/simple",
         "rsa-sha256"},
        {"relaxed/relaxed", ARC_CANON_RELAXED, ARC_CANON_RELAXED, ARC_ALG_RSASHA256,
         "relaxed/relaxed", "rsa-sha256"},
        {"simple/relaxed", ARC_CANON_SIMPLE, ARC_CANON_RELAXED, ARC_ALG_RSASHA256, "simple/relaxed",
         "rsa-sha256"},
        {"relaxed/simple, rsa-sha1", ARC_CANON_RELAXED, ARC_CANON_SIMPLE, ARC_ALG_RSASHA1,
         "relaxed/simple", "rsa-sha1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        seal_params p = params();
        p.canonhdr = r.canonhdr;
        p.canonbody = r.canonbody;
        p.alg = r.alg;
        sealed s = seal_keep(lib_.get(), msg_, p);
        ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());
        ASSERT_NE(s.set, nullptr);
        EXPECT_EQ(tag(s.set, 1, "c"), r.c);
        EXPECT_EQ(tag(s.set, 1, "a"), r.a);
        EXPECT_EQ(tag(s.set, 2, "cv"), "none");
        // The records keep the library's own layout: no blank after the
        // colon, bare LF folds.
        EXPECT_EQ(std::string{arc_hdr_name(set_field(s.set, 1), nullptr)}.substr(0, 24),
                  "ARC-Message-Signature:i=");
        EXPECT_EQ(std::string{arc_hdr_value(set_field(s.set, 1))}.find('\r'), std::string::npos);
        std::string error;
        EXPECT_EQ(validate(lib_.get(), with_set(msg_, s.set), &error), "pass") << error;

        // A second hop over the first validates too, and carries cv=pass.
        const message hop1 = with_set(msg_, s.set);
        std::string cv;
        const message hop2 = seal_once(lib_.get(), hop1, p, &error, &cv);
        ASSERT_FALSE(hop2.fields.empty()) << error;
        EXPECT_EQ(cv, "pass");
        EXPECT_EQ(validate(lib_.get(), hop2, &error), "pass") << error;
    }
}

TEST_F(SealTest, LongLinesAreFoldedWithin998Octets) {
    std::string long_results;
    for (int i = 0; long_results.size() < 3000; ++i) {
        long_results += "dkim=pass header.d=signer" + std::to_string(i) + ".example; ";
    }
    long_results += "dmarc=pass";
    struct row {
        const char* name;
        int bits;
        const char* selector;
        const char* domain;
        const char* results;
    };
    const row rows[] = {
        {"3000-character results", 2048, "s1", "d1.example", long_results.c_str()},
        {"8192-bit key", 8192, "s8", "d8.example", "spf=pass"},
    };
    std::string bh;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        seal_params p = params(r.bits);
        p.selector = r.selector;
        p.domain = r.domain;
        p.results = r.results;
        sealed s = seal_keep(lib_.get(), msg_, p);
        ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE(f);
            EXPECT_LE(longest_wire_line(set_field(s.set, f)), 998u);
        }
        // Folding changes no content of the results.
        auto squeeze = [](std::string v) {
            std::replace(v.begin(), v.end(), '\n', ' ');
            std::replace(v.begin(), v.end(), '\t', ' ');
            std::string out;
            for (char c : v) {
                if (!(c == ' ' && !out.empty() && out.back() == ' ')) {
                    out += c;
                }
            }
            return out;
        };
        EXPECT_EQ(squeeze(arc_hdr_value(set_field(s.set, 0))),
                  squeeze(std::string{"i=1; mx.example; "} + r.results));
        std::string error;
        EXPECT_EQ(validate(lib_.get(), with_set(msg_, s.set), &error), "pass") << error;
        if (r.bits > 4096) {
            // Checked apart from the library too: its record is longer than
            // 1024 characters, and both signatures hold.
            EXPECT_GT(key_of_bits(r.bits).record.size(), 1024u);
            EXPECT_TRUE(ams_signature_verifies(msg_, s.set, key_of_bits(r.bits).record));
            EXPECT_TRUE(seal_covers_set_alone(s.set, key_of_bits(r.bits).record));
            EXPECT_EQ(tag(s.set, 1, "bh"), bh);
        }
        bh = tag(s.set, 1, "bh");
    }
}

TEST_F(SealTest, FailedChainIsSealedOverTheNewSetAlone) {
    // A valid first hop, then two ways for the next hop to find it broken.
    std::string error;
    const message hop1 = seal_once(lib_.get(), msg_, params(), &error);
    ASSERT_FALSE(hop1.fields.empty()) << error;

    message broken_at_eoh = hop1;  // drop the ARC-Message-Signature: incomplete set
    broken_at_eoh.fields.erase(broken_at_eoh.fields.begin() + 1);
    message broken_at_eom = hop1;  // the body changed after sealing
    broken_at_eom.body += "P.S. added later\r\n";

    struct row {
        const char* name;
        const message* m;
    };
    const row rows[] = {{"failure found at end of header", &broken_at_eoh},
                        {"failure found at end of message", &broken_at_eom}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        seal_params p = params(1024);
        p.selector = "s2";
        p.domain = "d2.example";
        sealed s = seal_keep(lib_.get(), *r.m, p);
        ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());
        ASSERT_NE(s.set, nullptr);
        EXPECT_EQ(tag(s.set, 2, "cv"), "fail");
        EXPECT_EQ(tag(s.set, 2, "i"), "2");
        EXPECT_TRUE(seal_covers_set_alone(s.set, key_of_bits(1024).record));
        EXPECT_EQ(validate(lib_.get(), with_set(*r.m, s.set)), "fail");
    }

    // A seal over a passing chain does not verify over its own set alone.
    seal_params p = params(1024);
    p.selector = "s2";
    p.domain = "d2.example";
    sealed ok = seal_keep(lib_.get(), hop1, p);
    ASSERT_NE(ok.set, nullptr);
    EXPECT_EQ(tag(ok.set, 2, "cv"), "pass");
    EXPECT_FALSE(seal_covers_set_alone(ok.set, key_of_bits(1024).record));
}

// Structurally complete sets `from` .. `to` with cv values in order
// (signatures bogus).
message with_fake_sets(const message& m, unsigned from, unsigned to) {
    message out;
    for (unsigned i = to; i >= from; --i) {
        const std::string in = std::to_string(i);
        out.fields.push_back("ARC-Seal: i=" + in + "; a=rsa-sha256; cv=" +
                             (i == 1 ? "none" : "pass") + "; d=d1.example; s=s1; t=1; b=AAAA");
        out.fields.push_back("ARC-Message-Signature: i=" + in +
                             "; a=rsa-sha256; c=relaxed/relaxed; d=d1.example; s=s1; t=1; "
                             "h=From; bh=AAAA; b=AAAA");
        out.fields.push_back("ARC-Authentication-Results: i=" + in + "; mx.example; spf=pass");
    }
    out.fields.insert(out.fields.end(), m.fields.begin(), m.fields.end());
    out.body = m.body;
    return out;
}

TEST_F(SealTest, NoSetAboveInstanceFifty) {
    struct row {
        unsigned from;
        unsigned existing;
        bool set_expected;
    };
    const row rows[] = {{1, 49, true}, {1, 50, false}, {1, 60, false}, {51, 51, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.from) + ".." + std::to_string(r.existing));
        seal_params p = params(1024);
        p.selector = "s2";
        p.domain = "d2.example";
        p.mode = ARC_MODE_SIGN;
        sealed s = seal_keep(lib_.get(), with_fake_sets(msg_, r.from, r.existing), p);
        ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());
        if (r.set_expected) {
            ASSERT_NE(s.set, nullptr);
            EXPECT_EQ(tag(s.set, 2, "i"), "50");
        } else {
            EXPECT_EQ(s.set, nullptr);
            const char* e = arc_geterror(s.msg.get());
            ASSERT_NE(e, nullptr);
            EXPECT_NE(std::string{e}.find("at most 50"), std::string::npos) << e;
        }
    }
}

TEST_F(SealTest, NoSetForAnyInstanceAboveFifty) {
    // What end of header read as the highest instance is what sealing uses,
    // however many digits the number has.
    for (const char* i : {"51", "4294967296", "18446744073709551616", "99999999999999999999",
                          "100000000000000000000000000000"}) {
        SCOPED_TRACE(i);
        message m = msg_;
        const std::string in = i;
        m.fields.insert(m.fields.begin(),
                        {"ARC-Seal: i=" + in +
                             "; a=rsa-sha256; cv=none; d=d1.example; s=s1; t=1; "
                             "b=AAAA",
                         "ARC-Message-Signature: i=" + in +
                             "; a=rsa-sha256; c=relaxed/relaxed; d=d1.example; s=s1; t=1; "
                             "h=From; bh=AAAA; b=AAAA",
                         "ARC-Authentication-Results: i=" + in + "; mx.example; spf=pass"});
        seal_params p = params(1024);
        p.selector = "s2";
        p.domain = "d2.example";
        sealed s = seal_keep(lib_.get(), m, p, ARC_CHAIN_FAIL);
        EXPECT_EQ(s.status, ARC_STAT_OK);
        EXPECT_EQ(s.set, nullptr) << "i=" << tag(s.set, 2, "i");
        const char* e = arc_geterror(s.msg.get());
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string{e}.find("at most 50"), std::string::npos) << e;
    }
}

TEST_F(SealTest, LargeHeaderBlocksAreSealedWhole) {
    // 3000 signed names make an h= list (and so an ARC-Message-Signature) of
    // more than 64 KiB. The set made over them validates, and so does the
    // next hop, which meets that signature as an arriving field.
    message m = msg_;
    for (int i = 0; i < 3000; ++i) {
        m.fields.push_back("X-Rather-Long-Header-Name-" + std::to_string(i) + ": v");
    }
    sealed s = seal_keep(lib_.get(), m, params());
    ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());
    ASSERT_NE(s.set, nullptr);
    const std::string h = tag(s.set, 1, "h");
    EXPECT_EQ(static_cast<size_t>(std::count(h.begin(), h.end(), ':')) + 1, m.fields.size());
    EXPECT_GT(std::string{arc_hdr_value(set_field(s.set, 1))}.size(), 65536u);
    EXPECT_LE(longest_wire_line(set_field(s.set, 1)), 998u);
    std::string error;
    const message hop1 = with_set(m, s.set);
    EXPECT_EQ(validate(lib_.get(), hop1, &error), "pass") << error;

    std::string cv;
    const message hop2 = seal_once(lib_.get(), hop1, params(), &error, &cv);
    ASSERT_FALSE(hop2.fields.empty()) << error;
    EXPECT_EQ(cv, "pass");
    EXPECT_EQ(validate(lib_.get(), hop2, &error), "pass") << error;
}

TEST_F(SealTest, FailedEndOfHeaderGivesNoSet) {
    if (!velmora_test::allocator_installed()) {
        GTEST_SKIP() << "the counting allocator is not installed in this build";
    }
    // The filter's road after a failed end of header: force the chain to
    // fail, feed the body, seal. Whichever allocation fails, no set comes back.
    std::string error;
    const message hop1 = seal_once(lib_.get(), msg_, params(), &error);
    ASSERT_FALSE(hop1.fields.empty()) << error;
    const seal_params p = params();
    long eoh_failures = 0;
    velmora_test::for_each_allocation_failure([&] {
        msg_ptr m{arc_message(lib_.get(), ARC_CANON_RELAXED, ARC_CANON_RELAXED, ARC_ALG_RSASHA256,
                              ARC_MODE_SIGN | ARC_MODE_VERIFY, nullptr)};
        if (!m) {
            return;
        }
        for (const auto& f : hop1.fields) {
            if (arc_header_field(m.get(), reinterpret_cast<const unsigned char*>(f.data()),
                                 f.size()) != ARC_STAT_OK) {
                return;
            }
        }
        if (arc_eoh(m.get()) == ARC_STAT_OK) {
            return;
        }
        ++eoh_failures;
        arc_set_cv(m.get(), ARC_CHAIN_FAIL);
        EXPECT_EQ(arc_body(m.get(), reinterpret_cast<const unsigned char*>(hop1.body.data()),
                           hop1.body.size()),
                  ARC_STAT_INVALID);
        arc_eom(m.get());
        arc_hdr* set = nullptr;
        EXPECT_EQ(
            arc_getseal(m.get(), &set, p.authservid.c_str(), p.selector.c_str(), p.domain.c_str(),
                        reinterpret_cast<const unsigned char*>(p.key.data()), p.key.size(),
                        p.results),
            ARC_STAT_INVALID);
        EXPECT_EQ(set, nullptr);
        EXPECT_STREQ(arc_geterror(m.get()),
                     "message not ready for sealing: end of header did not complete");
    });
    EXPECT_GT(eoh_failures, 5);
}

TEST_F(SealTest, SecondSealOfAMessageIsRefused) {
    sealed s = seal_keep(lib_.get(), msg_, params());
    ASSERT_NE(s.set, nullptr);
    const std::string first = wire_field(set_field(s.set, 2));
    const seal_params p = params();
    arc_hdr* again = s.set;
    EXPECT_EQ(
        arc_getseal(s.msg.get(), &again, p.authservid.c_str(), p.selector.c_str(), p.domain.c_str(),
                    reinterpret_cast<const unsigned char*>(p.key.data()), p.key.size(), p.results),
        ARC_STAT_INVALID);
    EXPECT_STREQ(arc_geterror(s.msg.get()),
                 "a set was already made for this message; no second set");
    // The first set is untouched and still validates.
    EXPECT_EQ(again, s.set);
    EXPECT_EQ(wire_field(set_field(s.set, 2)), first);
    std::string error;
    EXPECT_EQ(validate(lib_.get(), with_set(msg_, s.set), &error), "pass") << error;
}

TEST_F(SealTest, SignatureNeverSignsArcFieldsOrResults) {
    // RFC 8617 section 4.1.2: the AMS signs no ARC field, even when the
    // sign-headers pattern or the over-sign list name them.
    const char* over[] = {"Subject",
                          "ARC-Seal",
                          "ARC-Message-Signature",
                          "ARC-Authentication-Results",
                          "Authentication-Results",
                          nullptr};
    const char* sign[] = {"*", nullptr};
    std::string error;
    message hop1 = seal_once(lib_.get(), msg_, params(), &error);
    ASSERT_FALSE(hop1.fields.empty()) << error;
    hop1.fields.push_back("Authentication-Results: mx.example; spf=pass");
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "pattern and over-sign list name them" : "defaults");
        lib_ptr lib = make_library(keyfile_);
        if (configured) {
            ASSERT_EQ(
                arc_options(lib.get(), ARC_OP_SETOPT, ARC_OPTS_SIGNHDRS, sign, sizeof sign[0]),
                ARC_STAT_OK);
            ASSERT_EQ(
                arc_options(lib.get(), ARC_OP_SETOPT, ARC_OPTS_OVERSIGNHDRS, over, sizeof over[0]),
                ARC_STAT_OK);
        }
        sealed s = seal_keep(lib.get(), hop1, params());
        ASSERT_NE(s.set, nullptr) << arc_geterror(s.msg.get());
        std::string h = tag(s.set, 1, "h");
        for (char& c : h) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(h.find("arc-"), std::string::npos) << h;
        EXPECT_EQ(h.find("authentication-results"), std::string::npos) << h;
        EXPECT_NE(h.find("from"), std::string::npos) << h;
        EXPECT_EQ(validate(lib.get(), with_set(hop1, s.set), &error), "pass") << error;
    }
}

TEST_F(SealTest, SignatureWithoutFromFieldSignsFromAndVerifies) {
    // RFC 6376 section 5.4 requires From to be signed: a message without one,
    // or a pattern that leaves it out, still gets From in h=, and an absent
    // From is signed as absent. An over-signed name the pattern leaves out is
    // signed where present, so its extra entry holds.
    struct row {
        const char* name;
        const char* message;
        std::vector<const char*> sign;  // empty: no pattern
        std::vector<const char*> over;
        const char* h;
    };
    const char* no_from =
        "To: bob@example.net\r\nSubject: no sender\r\nX-Trace: 1\r\n\r\nHello\r\n";
    const char* nothing_signed = "X-Trace: 1\r\nReceived: by mx\r\n\r\nHello\r\n";
    const row rows[] = {
        {"no From, every field signed", no_from, {}, {}, "To:Subject:X-Trace:From"},
        {"no field the pattern names", nothing_signed, {"Subject"}, {}, "From"},
        {"no header field at all", "\r\nHello\r\n", {}, {}, "From"},
        {"pattern leaves From out", base_message, {"Subject"}, {}, "From:Subject"},
        {"over-signed name outside the pattern",
         base_message,
         {"Subject"},
         {"To"},
         "From:To:Subject:To"},
        {"From over-signed, none present", no_from, {"Subject"}, {"From"}, "Subject:From"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        lib_ptr lib = make_library(keyfile_);
        std::vector<const char*> sign = r.sign;
        std::vector<const char*> over = r.over;
        sign.push_back(nullptr);
        over.push_back(nullptr);
        if (!r.sign.empty()) {
            ASSERT_EQ(arc_options(lib.get(), ARC_OP_SETOPT, ARC_OPTS_SIGNHDRS, sign.data(),
                                  sizeof(char**)),
                      ARC_STAT_OK);
        }
        if (!r.over.empty()) {
            ASSERT_EQ(arc_options(lib.get(), ARC_OP_SETOPT, ARC_OPTS_OVERSIGNHDRS, over.data(),
                                  sizeof(char**)),
                      ARC_STAT_OK);
        }
        const message m = split_message(r.message);
        for (const int canonhdr : {ARC_CANON_RELAXED, ARC_CANON_SIMPLE}) {
            seal_params p = params();
            p.canonhdr = canonhdr;
            sealed s = seal_keep(lib.get(), m, p);
            ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());
            ASSERT_NE(s.set, nullptr);
            EXPECT_EQ(tag(s.set, 1, "h"), r.h);
            EXPECT_TRUE(ams_signature_verifies(m, s.set, key_of_bits(2048).record));
            std::string error;
            EXPECT_EQ(validate(lib.get(), with_set(m, s.set), &error), "pass") << error;
        }
    }
}

TEST_F(SealTest, ResultsWithoutPayloadAreWrittenAsNone) {
    struct row {
        const char* results;
        const char* aar;
    };
    const row rows[] = {{nullptr, "i=1; mx.example; none"},
                        {"", "i=1; mx.example; none"},
                        {" \t", "i=1; mx.example; none"},
                        {"spf=pass smtp.mailfrom=d0.example",
                         "i=1; mx.example; spf=pass smtp.mailfrom=d0.example"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.results != nullptr ? r.results : "(null)");
        seal_params p = params();
        p.results = r.results;
        sealed s = seal_keep(lib_.get(), msg_, p);
        ASSERT_NE(s.set, nullptr) << arc_geterror(s.msg.get());
        EXPECT_STREQ(arc_hdr_value(set_field(s.set, 0)), r.aar);
        std::string error;
        EXPECT_EQ(validate(lib_.get(), with_set(msg_, s.set), &error), "pass") << error;
    }
}

TEST_F(SealTest, GeneratedFieldsFollowTheLayout) {
    uint64_t t = 1765360800;  // ten digits
    arc_options(lib_.get(), ARC_OP_SETOPT, ARC_OPTS_FIXEDTIME, &t, sizeof t);
    const char* sign[] = {"From", "To", "Subject", "Date", nullptr};
    const char* over[] = {"From", "Subject", nullptr};
    arc_options(lib_.get(), ARC_OP_SETOPT, ARC_OPTS_SIGNHDRS, sign, sizeof(char**));
    arc_options(lib_.get(), ARC_OP_SETOPT, ARC_OPTS_OVERSIGNHDRS, over, sizeof(char**));
    seal_params p = params();
    p.domain = "d1.exampl";  // nine characters, as in the worked example
    p.selector = "sel";
    p.results = nullptr;
    p.mode = ARC_MODE_SIGN;
    sealed s = seal_keep(lib_.get(), msg_, p);
    ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());

    EXPECT_STREQ(arc_hdr_name(set_field(s.set, 0), nullptr),
                 "ARC-Authentication-Results:i=1; mx.example; none");
    const std::string as = arc_hdr_name(set_field(s.set, 2), nullptr);
    const std::string first =
        "ARC-Seal:i=1; a=rsa-sha256; d=d1.exampl; s=sel; t=1765360800; "
        "cv=none;\n\tb=";
    ASSERT_EQ(as.substr(0, first.size()), first);
    EXPECT_EQ(as.size(), first.size() + 344);  // 2048-bit signature, unbroken
    EXPECT_EQ(as.find_first_of(" \n\t", first.size()), std::string::npos);

    const std::string ams = arc_hdr_name(set_field(s.set, 1), nullptr);
    EXPECT_EQ(ams.rfind("ARC-Message-Signature:i=1; a=rsa-sha256; d=d1.exampl; s=sel;", 0), 0u)
        << ams;
    EXPECT_EQ(tag(s.set, 1, "h"), "From:To:Subject:Date:From:Subject");
    const std::vector<std::string> order = {"i=", "a=", "d=", "s=", "t=", "c=", "bh=", "h=", "b="};
    size_t at = 0;
    for (const auto& o : order) {
        const size_t pos = ams.find(" " + o, at) != std::string::npos ? ams.find(" " + o, at)
                                                                      : ams.find("\t" + o, at);
        SCOPED_TRACE(o);
        if (o != "i=") {
            ASSERT_NE(pos, std::string::npos);
            at = pos;
        }
    }
    std::string error;
    EXPECT_EQ(validate(lib_.get(), with_set(msg_, s.set), &error), "pass") << error;
}

TEST_F(SealTest, LongHeaderListBreaksAfterColons) {
    message m = msg_;
    for (int i = 0; i < 12; ++i) {
        m.fields.push_back("X-Rather-Long-Header-Name-" + std::to_string(i) + ": v");
    }
    sealed s = seal_keep(lib_.get(), m, params());
    ASSERT_EQ(s.status, ARC_STAT_OK) << arc_geterror(s.msg.get());
    const std::string ams = arc_hdr_value(set_field(s.set, 1));
    size_t breaks = 0;
    for (size_t pos = ams.find("\n\t "); pos != std::string::npos;
         pos = ams.find("\n\t ", pos + 1)) {
        const size_t h = ams.rfind("h=", pos);
        const size_t bh = ams.rfind("bh=", pos);
        if (h != std::string::npos && h > bh + 1) {  // inside the h= list
            EXPECT_EQ(ams[pos - 1], ':');
            ++breaks;
        }
    }
    EXPECT_GE(breaks, 2u);
    std::string error;
    EXPECT_EQ(validate(lib_.get(), with_set(m, s.set), &error), "pass") << error;
}

TEST_F(SealTest, KeysAreReadAsPemOrDerAndChecked) {
    uint64_t t = 1765360800;
    arc_options(lib_.get(), ARC_OP_SETOPT, ARC_OPTS_FIXEDTIME, &t, sizeof t);
    seal_params pem = params();
    seal_params der = params();
    der.key = pem_to_der(pem.key);
    sealed a = seal_keep(lib_.get(), msg_, pem);
    sealed b = seal_keep(lib_.get(), msg_, der);
    ASSERT_NE(a.set, nullptr);
    ASSERT_NE(b.set, nullptr);
    EXPECT_EQ(tag(a.set, 1, "b"), tag(b.set, 1, "b"));
    EXPECT_EQ(tag(a.set, 2, "b"), tag(b.set, 2, "b"));

    std::string small_record;
    const std::string small = make_rsa_key(512, &small_record);
    struct row {
        const char* name;
        std::string key;
        ARC_STAT status;
        const char* error;
    };
    const row rows[] = {
        {"512-bit key", small, ARC_STAT_CANTVRFY, "key size (512) below minimum (1024)"},
        {"broken PEM", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         ARC_STAT_NORESOURCE, "PEM_read_bio_PrivateKey() failed"},
        {"broken DER", std::string("\x30\x03\x02\x01", 4), ARC_STAT_NORESOURCE,
         "d2i_PrivateKey_bio() failed"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        seal_params p = params();
        p.key = r.key;
        sealed s = seal_keep(lib_.get(), msg_, p);
        EXPECT_EQ(s.status, r.status);
        EXPECT_STREQ(arc_geterror(s.msg.get()), r.error);
    }
}

TEST_F(SealTest, OutOfOrderCvAndForcedStates) {
    // A first hop that wrongly claims cv=pass: the next hop adds no set.
    sealed bad = seal_keep(lib_.get(), msg_, params(), ARC_CHAIN_PASS);
    ASSERT_NE(bad.set, nullptr);
    EXPECT_EQ(tag(bad.set, 2, "cv"), "pass");
    sealed next = seal_keep(lib_.get(), with_set(msg_, bad.set), params());
    EXPECT_EQ(next.status, ARC_STAT_OK);
    EXPECT_EQ(next.set, nullptr);

    // The state forced by the caller is what cv= carries.
    sealed unknown = seal_keep(lib_.get(), msg_, params(), ARC_CHAIN_UNKNOWN);
    ASSERT_NE(unknown.set, nullptr);
    EXPECT_EQ(tag(unknown.set, 2, "cv"), "unknown");

    // Sign-only over two sets: i=3, cv=none, the seal covers the new set alone.
    std::string error;
    const message hop1 = seal_once(lib_.get(), msg_, params(), &error);
    const message hop2 = seal_once(lib_.get(), hop1, params(), &error);
    ASSERT_FALSE(hop2.fields.empty()) << error;
    seal_params p = params();
    p.mode = ARC_MODE_SIGN;
    sealed s = seal_keep(lib_.get(), hop2, p);
    ASSERT_NE(s.set, nullptr);
    EXPECT_EQ(tag(s.set, 2, "i"), "3");
    EXPECT_EQ(tag(s.set, 2, "cv"), "none");
    EXPECT_TRUE(seal_covers_set_alone(s.set, key_of_bits(2048).record));
}

TEST_F(SealTest, SealingNeedsSignMode) {
    seal_params p = params();
    p.mode = ARC_MODE_VERIFY;
    sealed s = seal_keep(lib_.get(), msg_, p);
    EXPECT_EQ(s.status, ARC_STAT_INVALID);
    EXPECT_EQ(s.set, nullptr);
    ASSERT_NE(arc_geterror(s.msg.get()), nullptr);
    EXPECT_NE(std::string{arc_geterror(s.msg.get())}.find("not ready for sealing"),
              std::string::npos);
}

TEST_F(SealTest, FailedAllocationsLeaveNothingBehind) {
    if (!velmora_test::allocator_installed()) {
        GTEST_SKIP() << "counting allocator replaced (sanitizer build)";
    }
    const seal_params p = [this] {
        seal_params q = params(1024);
        q.selector = "s2";
        q.domain = "d2.example";
        q.mode = ARC_MODE_SIGN;
        return q;
    }();
    seal_keep(lib_.get(), msg_, p);  // warm libcrypto's caches up
    ERR_clear_error();
    // A failure libcrypto absorbs inside its own caches may leave a block it
    // keeps for later, and so may a failure inside RSA signing (state kept in
    // the key, which the library reuses); any other failure the library
    // reports must leave nothing.
    long failures_seen = 0;
    long leaking = 0;
    const long points = velmora_test::for_each_allocation_failure([&] {
        const long before = velmora_test::live_allocations();
        sealed s = seal_keep(lib_.get(), msg_, p);
        const char* e = s.msg ? arc_geterror(s.msg.get()) : nullptr;
        const bool failed =
            s.status != ARC_STAT_OK && (e == nullptr || std::string{e}.rfind("RSA_sign()", 0) != 0);
        s = sealed{};
        ERR_clear_error();
        if (failed) {
            ++failures_seen;
            leaking += velmora_test::live_allocations() != before ? 1 : 0;
        }
    });
    EXPECT_GT(points, 10);
    EXPECT_GT(failures_seen, 10);
    EXPECT_EQ(leaking, 0);
}

}  // namespace
