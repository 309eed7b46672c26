// kpx::FetchSuites: suites fetched in order into their own pointers; the
// first missing one ends the fetch and leaves every pointer as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kpx/suite_fetch.h"

namespace {

struct Alpha {};
struct Beta {};
struct Gamma {};
Alpha g_alpha_table;
Beta g_beta_table;
Gamma g_gamma_table;

std::vector<std::string> g_asked;
std::string g_missing;

void* host_suite(const char* name) {
    g_asked.emplace_back(name);
    if (g_missing == name) return nullptr;
    if (g_asked.back() == "Alpha") return &g_alpha_table;
    if (g_asked.back() == "Beta") return &g_beta_table;
    if (g_asked.back() == "Gamma") return &g_gamma_table;
    return nullptr;
}

TEST(SuiteFetch, AsksInOrderAndWritesNothingUnlessAllCame) {
    // Each pointer after the fetch: 'f' filled with its suite, 'k' kept as it
    // was before the fetch.
    struct Case {
        const char* missing;
        bool found;
        std::vector<std::string> asked;
        const char* pointers;  // alpha, beta, gamma
    } cases[] = {
        {"", true, {"Alpha", "Beta", "Gamma"}, "fff"},
        {"Alpha", false, {"Alpha"}, "kkk"},
        {"Beta", false, {"Alpha", "Beta"}, "kkk"},
        {"Gamma", false, {"Alpha", "Beta", "Gamma"}, "kkk"},
    };
    Alpha kept_alpha;
    Beta kept_beta;
    Gamma kept_gamma;
    auto expected = [](char state, auto* filled, auto* kept) -> decltype(filled) {
        return state == 'f' ? filled : kept;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        g_asked.clear();
        g_missing = c.missing;
        KpxInformation info{};
        info.get_suite = host_suite;
        Alpha* alpha = &kept_alpha;
        Beta* beta = &kept_beta;
        Gamma* gamma = &kept_gamma;
        EXPECT_EQ(kpx::FetchSuites(&info, kpx::Suite("Alpha", alpha), kpx::Suite("Beta", beta),
                                   kpx::Suite("Gamma", gamma)),
                  c.found);
        EXPECT_EQ(g_asked, c.asked);
        EXPECT_EQ(alpha, expected(c.pointers[0], &g_alpha_table, &kept_alpha));
        EXPECT_EQ(beta, expected(c.pointers[1], &g_beta_table, &kept_beta));
        EXPECT_EQ(gamma, expected(c.pointers[2], &g_gamma_table, &kept_gamma));
    }
}

TEST(SuiteFetch, FindsNothingWithoutTheHostsLookUp) {
    KpxInformation info{};
    Alpha* alpha = nullptr;
    EXPECT_FALSE(kpx::FetchSuites(&info, kpx::Suite("Alpha", alpha)));
    EXPECT_FALSE(kpx::FetchSuites(nullptr, kpx::Suite("Alpha", alpha)));
    EXPECT_EQ(alpha, nullptr);
}

}  // namespace
