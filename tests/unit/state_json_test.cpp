// The records' JSON text, which is what the page parses: member order, 32-bit float text, escapes.

#include <gtest/gtest.h>

#include "state.hpp"

namespace qelvar {
namespace {

// The raw strings need the j delimiter because the routing mode contains a parenthesis followed by
// a quote, which would end a plain raw literal early.
TEST(RecordJson, InitialStatusIsWrittenByteForByte) {
  EXPECT_EQ(to_json_text(initial_status()),
            R"j({"is_connected":false,"active_server":null,"current_latency_ms":0,)j"
            R"j("quota_used_gb":42.8,"quota_total_gb":300.0,)j"
            R"j("routing_mode":"Dev Registries (GitHub, npm, PyPI)"})j");
}

TEST(RecordJson, ConnectedStatusCarriesTheWholeNodeInCatalogueOrder) {
  VpnStatus status = initial_status();
  status.is_connected = true;
  status.active_server = seed_servers()[0];
  // Set separately from the node's own latency_ms; the expected text carries both figures.
  status.current_latency_ms = 32;
  EXPECT_EQ(to_json_text(status),
            R"j({"is_connected":true,"active_server":{"id":"nd-de-01",)j"
            R"j("name":"Nuremberg Direct (POC)","location":"Nuremberg, Allemagne",)j"
            R"j("ip":"203.0.113.10","port":8443,"latency_ms":32,"is_recommended":true},)j"
            R"j("current_latency_ms":32,"quota_used_gb":42.8,"quota_total_gb":300.0,)j"
            R"j("routing_mode":"Dev Registries (GitHub, npm, PyPI)"})j");
}

struct FloatCase {
  float value;
  const char* text;
};

// Shortest text that reads back as the same 32-bit value, never the widened 64-bit one.
TEST(RecordJson, QuotaFiguresAreWrittenAtSinglePrecision) {
  // Widened to 64 bits, 0.1f would print as 0.10000000149011612. Whole values keep their ".0", so
  // 300 is written as 300.0.
  const FloatCase cases[] = {
      {42.8f, "42.8"}, {300.0f, "300.0"}, {0.0f, "0.0"},
      {0.1f, "0.1"},   {1.5f, "1.5"},     {123.456f, "123.456"},
  };
  for (const auto& [value, text] : cases) {
    VpnStatus status = initial_status();
    status.quota_used_gb = value;
    const std::string json = to_json_text(status);
    // The trailing comma matters: without it, "0.1" would also match the start of the widened
    // text.
    EXPECT_NE(json.find(std::string("\"quota_used_gb\":") + text + ","), std::string::npos)
        << "for " << text << " got " << json;
  }
}

// Holds std::string rather than a C string because one case contains a NUL byte, which needs an
// explicit length.
struct EscapeCase {
  std::string text;
  std::string written;
};

TEST(RecordJson, TextsAreEscapedOnlyWhereJsonRequires) {
  const EscapeCase cases[] = {
      {"Singapour Diversité", "\"Singapour Diversit\xc3\xa9\""},
      {"say \"hi\" \\ /", R"j("say \"hi\" \\ /")j"},
      {"\b\t\n\f\r", R"j("\b\t\n\f\r")j"},
      {std::string("\x00\x01\x1f", 3), R"j("\u0000\u0001\u001f")j"},
      {"\x7f", "\"\x7f\""},
      {"東京", "\"東京\""},
  };
  for (const auto& [text, written] : cases) {
    ServerNode node;
    node.name = text;
    const std::string json = to_json_text(node);
    EXPECT_NE(json.find("\"name\":" + written + ","), std::string::npos) << json;
  }
}

TEST(SeedCatalogue, HoldsFourDistinctNodesWithTheirRecommendations) {
  const auto servers = seed_servers();
  // Fatal because servers[3] is read below.
  ASSERT_EQ(servers.size(), 4u);
  for (size_t i = 0; i < servers.size(); ++i)
    for (size_t j = i + 1; j < servers.size(); ++j) {
      EXPECT_NE(servers[i].id, servers[j].id);
      EXPECT_NE(servers[i].ip, servers[j].ip);
    }
  // The size counts bytes, not characters: 19 characters with a two-byte é give 20. An e followed
  // by a combining accent would give 21, so this also pins the composed form.
  EXPECT_EQ(servers[3].name.size(), 20u);  // "Diversité" ends in a two-byte é
}

}  // namespace
}  // namespace qelvar
