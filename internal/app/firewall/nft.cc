/*
 * Turns nft's JSON into Table values and wanted changes into nft's JSON. Apply and Read both start
 * the program through Run, which sorts the outcome into not started, failed and succeeded;
 * ParseTable handles the output of both listings Read asks for. The command builders only make
 * JSON values, which take effect once a caller gathers them into an array and passes it to Apply.
 */
#include "internal/app/firewall/nft.h"

#include "pkg/cmd.h"

namespace pellora::firewall {

using nlohmann::json;

// The pointer, like those from Tagged, refers into this Table and is valid only while the Table
// lives and its vectors are unchanged.
const Chain* Table::FindChain(const std::string& name) const {
  for (const auto& c : chains) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<const Rule*> Table::Tagged(const std::string& comment) const {
  std::vector<const Rule*> out;
  for (const auto& r : rules) {
    if (r.comment == comment) out.push_back(&r);
  }
  return out;
}

NftRun Nft::Run(const std::vector<std::string>& args, const std::string* input) const {
  pkg::CmdOptions o;
  o.timeout = opts_.timeout;
  if (input) o.stdinData = *input;
  auto [out, ok, st] = pkg::CmdHelper::RunHiddenCommandSuccess(opts_.nft, args, o);
  NftRun r;
  r.output = std::move(out);
  r.ok = ok;
  // A start failure carries the errno of the failed exec; an exit status or signal carries none.
  r.ran = st.has_value() || st.error().Errno() == 0;
  if (!st) r.error = st.error().Message();
  return r;
}

std::string Nft::BatchText(const json& commands) { return json{{"nftables", commands}}.dump(); }

NftRun Nft::Apply(const json& commands) const {
  std::string batch = BatchText(commands);
  return Run({"-j", "-f", "-"}, &batch);
}

base::Result<Table> Nft::Read() const {
  NftRun r = Run({"-j", "list", "table", kFamily, kTable}, nullptr);
  if (r.ok) return ParseTable(r.output);
  if (!r.ran) return base::Fail(r.error);
  // A missing table and a broken nft both exit 1; the list of our family's tables tells them apart.
  NftRun tables = Run({"-j", "list", "tables", kFamily}, nullptr);
  if (!tables.ok) return base::Fail(r.error + ": " + r.output);
  auto parsed = ParseTable(tables.output);
  if (!parsed) return parsed;
  // The table is there, so the first failure was a real one and its text is reported instead of an
  // empty Table.
  if (parsed->exists) return base::Fail(r.error + ": " + r.output);
  return Table{};
}

base::Result<Table> ParseTable(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) {
    return base::Fail("nft: unreadable JSON listing");
  }
  Table t;
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    auto mine = [](const json& o) {
      // A chain or rule names its table under "table", a table object under "name". A chain has
      // both, and "table" wins: table tamsel with name input gives tamsel.
      return o.is_object() && o.value("family", "") == kFamily && o.value("table", o.value("name", "")) == kTable;
    };
    if (item.contains("table")) {
      if (mine(item["table"])) t.exists = true;
    } else if (item.contains("chain") && mine(item["chain"])) {
      const json& c = item["chain"];
      // A chain without a hook lists no type, hook or policy; these become empty strings, so
      // comparing the hook with "input" fails.
      t.chains.push_back(Chain{c.value("name", ""), c.value("type", ""), c.value("hook", ""), c.value("policy", "")});
    } else if (item.contains("rule") && mine(item["rule"])) {
      const json& r = item["rule"];
      t.rules.push_back(Rule{r.value("chain", ""), r.value("handle", uint64_t{0}), r.value("comment", ""),
                             r.contains("expr") ? r["expr"] : json::array()});
    }
  }
  return t;
}

json AddTableCmd() { return {{"add", {{"table", {{"family", kFamily}, {"name", kTable}}}}}}; }

json AddBaseChainCmd(const std::string& policy) {
  json c = {{"family", kFamily}, {"table", kTable}, {"name", kChain}, {"type", "filter"}, {"hook", "input"}, {"prio", 0}};
  if (!policy.empty()) c["policy"] = policy;
  return {{"add", {{"chain", c}}}};
}

json AddRuleCmd(const std::string& comment, json expr) {
  return {{"add", {{"rule", {{"family", kFamily}, {"table", kTable}, {"chain", kChain}, {"comment", comment}, {"expr", std::move(expr)}}}}}};
}

json DeleteRuleCmd(const Rule& r) {
  // Uses the rule's own chain rather than kChain, so a tagged rule in another chain of the table
  // can be deleted too.
  return {{"delete", {{"rule", {{"family", kFamily}, {"table", kTable}, {"chain", r.chain}, {"handle", r.handle}}}}}};
}

}  // namespace pellora::firewall
