// SPDX-License-Identifier: BSD-2-Clause
// velmora-actions_test.cc - the milter action layer in test mode and the test
// operations behind it: the lines printed at each verbosity, the private
// pointer, macro values, and the assertions on null arguments.
#include "velmora-actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velmora-config.h"
#include "velmora-test.h"

namespace {

// Each test starts in test mode with a context of its own; TearDown frees that context and puts
// testmode and test_verbosity back to false and 0, so no test sees the globals another test left
// behind.
class Actions : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before any call in a test body, so the layer's calls reach the test operations and
        // not the milter library.
        testmode = true;
        ctx_ = arcf_test_context_new();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // context.
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        // Freeing the context also frees the macro value copies it handed out, which
        // MacroValuesAreSeparateCopiesOwnedByTheContext relies on.
        arcf_test_context_free(ctx_);
        testmode = false;
        // Two tests raise the verbosity; if it stayed raised, a later test that expects silent
        // output would capture lines.
        test_verbosity = 0;
    }
    SMFICTX* ctx_ = nullptr;
};

// One call of the layer (or a test operation without a wrapper) and the line
// it prints at verbosity 2 and above.
struct print_case {
    // Shown in SCOPED_TRACE together with the verbosity, so a failure names both the case and the
    // level.
    const char* name;
    // Gets the fixture's context and returns the layer's status, which every case expects to be
    // MI_SUCCESS.
    std::function<int(SMFICTX*)> call;
    // The exact stdout text expected at verbosity 2 and 3, trailing newline included; at 0 and 1
    // the expected text is empty.
    const char* line;
};

// The table is a function-local static, built on the first call; its lambdas capture nothing, so
// it can be reused across tests.
const std::vector<print_case>& print_cases() {
    static const std::vector<print_case> cases = {
        {"insheader", [](SMFICTX* c) { return arcf_insheader(c, 0, "ARC-Seal", "i=1; cv=none"); },
         "### INSHEADER: idx=0 hname='ARC-Seal' hvalue='i=1; cv=none'\n"},
        {"insheader idx 1", [](SMFICTX* c) { return arcf_insheader(c, 1, "ARC-Seal", "v"); },
         "### INSHEADER: idx=1 hname='ARC-Seal' hvalue='v'\n"},
        {"chgheader", [](SMFICTX* c) { return arcf_chgheader(c, "Subject", 2, "new"); },
         "### CHGHEADER: hname='Subject' idx=2 hvalue='new'\n"},
        {"chgheader removal", [](SMFICTX* c) { return arcf_chgheader(c, "X-Old", 1, nullptr); },
         "### CHGHEADER: hname='X-Old' idx=1 hvalue='(null)'\n"},
        {"addheader", [](SMFICTX* c) { return arcf_addheader(c, "ARC-Filter", "velmora"); },
         "### ADDHEADER: hname='ARC-Filter' hvalue='velmora'\n"},
        {"quarantine", [](SMFICTX* c) { return arcf_quarantine(c, "suspect"); },
         "### QUARANTINE: reason='suspect'\n"},
        {"quarantine null", [](SMFICTX* c) { return arcf_quarantine(c, nullptr); },
         "### QUARANTINE: reason='(null)'\n"},
        {"setreply", [](SMFICTX* c) { return arcf_setreply(c, "451", "4.7.1", "try later"); },
         "### SETREPLY: rcode='451' xcode='4.7.1' replytxt='try later'\n"},
        {"setreply nulls", [](SMFICTX* c) { return arcf_setreply(c, "550", nullptr, nullptr); },
         "### SETREPLY: rcode='550' xcode='(null)' replytxt='(null)'\n"},
        {"addrcpt", [](SMFICTX* c) { return arcf_addrcpt(c, "<a@example.com>"); },
         "### ADDRCPT: '<a@example.com>'\n"},
        {"delrcpt", [](SMFICTX* c) { return arcf_delrcpt(c, "<b@example.com>"); },
         "### DELRCPT: '<b@example.com>'\n"},
        {"progress", [](SMFICTX* c) { return arcf_test_progress(c); }, "### PROGRESS\n"},
        // A stage takes one list per context: each call gets a context of its own.
        {"setsymlist",
         [](SMFICTX*) {
             // The test below runs each case four times on the same ctx_, and a second list for
             // SMFIM_EOH on one context returns MI_FAILURE, so this case builds a fresh context on
             // every run.
             SMFICTX* fresh = arcf_test_context_new();
             // A null fresh context gives -1, which the EXPECT_EQ against MI_SUCCESS reports,
             // instead of hitting the null-context assertion.
             const int status = fresh != nullptr ? arcf_setsymlist(fresh, SMFIM_EOH, "i j") : -1;
             arcf_test_context_free(fresh);
             return status;
         },
         "### SETSYMLIST: where=6 macros='i j'\n"},
    };
    return cases;
}

TEST_F(Actions, TestModePrintsEachChangeFromVerbosityTwo) {
    // Levels 0 and 1 check that the layer stays silent; levels 2 and 3 check that the same single
    // line appears at both.
    for (const int verbosity : {0, 1, 2, 3}) {
        test_verbosity = verbosity;
        for (const auto& c : print_cases()) {
            SCOPED_TRACE(std::string(c.name) + " at verbosity " + std::to_string(verbosity));
            // Captured per case, so each call's output is compared on its own.
            testing::internal::CaptureStdout();
            const int status = c.call(ctx_);
            // Flushed so that any buffered stdio text lands in this capture and not in the next
            // case's.
            fflush(stdout);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(status, MI_SUCCESS);
            EXPECT_EQ(out, verbosity >= 2 ? c.line : "");
        }
    }
}

// As in the milter library: one list per stage, stages in range only; the
// context keeps what was asked for.
TEST_F(Actions, MacroListsAreKeptOncePerStage) {
    // Null before any call, which tells a stage never set apart from the empty list set for
    // SMFIM_EOM below.
    EXPECT_EQ(arcf_test_symlist(ctx_, SMFIM_EOH), nullptr);
    EXPECT_EQ(arcf_setsymlist(ctx_, SMFIM_EOH, "i j"), MI_SUCCESS);
    EXPECT_EQ(arcf_setsymlist(ctx_, SMFIM_EOM, ""), MI_SUCCESS);
    EXPECT_EQ(arcf_setsymlist(ctx_, SMFIM_EOH, "i"), MI_FAILURE);
    // Stages just past each end of the range are refused, so both bounds are tested.
    EXPECT_EQ(arcf_setsymlist(ctx_, SMFIM_LAST + 1, "i"), MI_FAILURE);
    EXPECT_EQ(arcf_setsymlist(ctx_, SMFIM_FIRST - 1, "i"), MI_FAILURE);
    EXPECT_STREQ(arcf_test_symlist(ctx_, SMFIM_EOH), "i j");
    EXPECT_STREQ(arcf_test_symlist(ctx_, SMFIM_EOM), "");
    EXPECT_EQ(arcf_test_symlist(ctx_, SMFIM_CONNECT), nullptr);
    // Reading an out-of-range stage also gives null.
    EXPECT_EQ(arcf_test_symlist(ctx_, SMFIM_LAST + 1), nullptr);
}

TEST_F(Actions, PrivatePointerIsKeptByTheTestContext) {
    EXPECT_EQ(arcf_getpriv(ctx_), nullptr);
    int connection = 0;
    EXPECT_EQ(arcf_setpriv(ctx_, &connection), MI_SUCCESS);
    EXPECT_EQ(arcf_getpriv(ctx_), &connection);
    // Both getters return the one pointer stored by arcf_setpriv.
    EXPECT_EQ(arcf_test_getpriv(ctx_), &connection);
    // Another context has its own pointer.
    SMFICTX* other = arcf_test_context_new();
    ASSERT_NE(other, nullptr);
    // A new context starts with a null pointer, whatever ctx_ holds.
    EXPECT_EQ(arcf_getpriv(other), nullptr);
    arcf_test_context_free(other);
    // Setting null is accepted and clears the stored pointer.
    EXPECT_EQ(arcf_setpriv(ctx_, nullptr), MI_SUCCESS);
    EXPECT_EQ(arcf_getpriv(ctx_), nullptr);
}

TEST_F(Actions, MacroValuesAreSeparateCopiesOwnedByTheContext) {
    test_verbosity = 2;
    testing::internal::CaptureStdout();
    char* first = arcf_getsymval(ctx_, "i");
    char* second = arcf_getsymval(ctx_, "i");
    // A braced name is kept whole in the value, braces included.
    char* braced = arcf_test_getsymval(ctx_, "{auth_authen}");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first, "DEBUG-i");
    EXPECT_STREQ(second, "DEBUG-i");
    // Two lookups of the same name return separate buffers holding equal text.
    EXPECT_NE(first, second);
    EXPECT_STREQ(braced, "DEBUG-{auth_authen}");
    // Changing one copy leaves the other alone; the context frees all three
    // in TearDown (the leak checker of the sanitizer build sees any it misses).
    first[0] = 'X';
    EXPECT_STREQ(second, "DEBUG-i");
    // A name as long as the formatting buffer is cut, not overrun.
    const std::string long_name(70000, 'm');
    const char* cut = arcf_getsymval(ctx_, long_name.c_str());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::string(cut), "DEBUG-" + long_name.substr(0, 65535 - 6));
}

// The assertion field is matched by EXPECT_DEATH as a regular expression against what the dying
// process writes to stderr.
struct death_case {
    const char* name;
    std::function<void(SMFICTX*)> call;
    const char* assertion;
};

// Where a case tests a null other than the context, it passes the fixture's valid context, so only
// the named argument is null.
TEST_F(Actions, NullArgumentsAreCallerErrors) {
    const std::vector<death_case> cases = {
        {"getpriv", [](SMFICTX*) { arcf_getpriv(nullptr); }, "ctx != NULL"},
        {"setpriv", [](SMFICTX*) { arcf_setpriv(nullptr, nullptr); }, "ctx != NULL"},
        {"insheader ctx", [](SMFICTX*) { arcf_insheader(nullptr, 0, "a", "b"); }, "ctx != NULL"},
        {"insheader name", [](SMFICTX* c) { arcf_insheader(c, 0, nullptr, "b"); }, "hname != NULL"},
        {"insheader value", [](SMFICTX* c) { arcf_insheader(c, 0, "a", nullptr); },
         "hvalue != NULL"},
        {"chgheader ctx", [](SMFICTX*) { arcf_chgheader(nullptr, "a", 0, "b"); }, "ctx != NULL"},
        {"chgheader name", [](SMFICTX* c) { arcf_chgheader(c, nullptr, 0, "b"); }, "hname != NULL"},
        {"quarantine", [](SMFICTX*) { arcf_quarantine(nullptr, "r"); }, "ctx != NULL"},
        {"addheader ctx", [](SMFICTX*) { arcf_addheader(nullptr, "a", "b"); }, "ctx != NULL"},
        {"addheader name", [](SMFICTX* c) { arcf_addheader(c, nullptr, "b"); }, "hname != NULL"},
        {"addheader value", [](SMFICTX* c) { arcf_addheader(c, "a", nullptr); }, "hvalue != NULL"},
        {"addrcpt ctx", [](SMFICTX*) { arcf_addrcpt(nullptr, "a"); }, "ctx != NULL"},
        {"addrcpt addr", [](SMFICTX* c) { arcf_addrcpt(c, nullptr); }, "addr != NULL"},
        {"delrcpt ctx", [](SMFICTX*) { arcf_delrcpt(nullptr, "a"); }, "ctx != NULL"},
        {"delrcpt addr", [](SMFICTX* c) { arcf_delrcpt(c, nullptr); }, "addr != NULL"},
        {"setreply", [](SMFICTX*) { arcf_setreply(nullptr, "550", "5.7.1", "no"); }, "ctx != NULL"},
        {"getsymval ctx", [](SMFICTX*) { arcf_getsymval(nullptr, "i"); }, "ctx != NULL"},
        {"getsymval sym", [](SMFICTX* c) { arcf_getsymval(c, nullptr); }, "sym != NULL"},
        {"setsymlist ctx", [](SMFICTX*) { arcf_setsymlist(nullptr, SMFIM_EOH, "i"); },
         "ctx != NULL"},
        {"setsymlist macros", [](SMFICTX* c) { arcf_setsymlist(c, SMFIM_EOH, nullptr); },
         "macros != NULL"},
        {"test progress", [](SMFICTX*) { arcf_test_progress(nullptr); }, "ctx != NULL"},
        {"test addrcpt", [](SMFICTX* c) { arcf_test_addrcpt(c, nullptr); }, "addr != NULL"},
        {"test delrcpt", [](SMFICTX* c) { arcf_test_delrcpt(c, nullptr); }, "addr != NULL"},
        {"test getsymval", [](SMFICTX* c) { arcf_test_getsymval(c, nullptr); }, "sym != NULL"},
    };
    // The assertions come first, in daemon mode as in test mode.
    for (const bool test : {true, false}) {
        // Both modes expect the same assertion text, so the null checks must run before the call
        // branches on testmode.
        testmode = test;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (test ? " in test mode" : " in daemon mode"));
            // EXPECT_DEATH runs the call in a child process, so ctx_ and the globals in this
            // process stay unchanged from one case to the next.
            EXPECT_DEATH(c.call(ctx_), c.assertion);
        }
    }
}

}  // namespace
