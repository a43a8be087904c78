// `tuvo run` of a program that takes a policy decision, stores it and keeps a ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::policy_ledger_cli_test {
namespace {

TEST(PolicyLedgerCli, DecisionStoredAndLedgerKept) {
  const std::string dir = make_temp_dir("policy_ledger");
  CliResult assembled = assemble_store_fixture("policy_ledger.tusm", dir);
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", dir + "/program.tubc"});
  const std::string journal = slurp(dir + "/store/ledger.journal");
  std::filesystem::remove_all(dir);

  const std::string line = R"({"action":"approve","actor":"svc","correction_of":0,"entity":"doc/1","reason":"","timestamp":100})";
  EXPECT_EQ(journal, line + "\n" + line + "\n");
  EXPECT_EQ(run.out,
            "[record_schema, id, kind, transport_status, domain_status, payload, error, evidence, assumptions, "
            "exactness, metadata, decision_id, policy_id, policy_version, target, scope, input_revision, outcome, "
            "effect, evaluation_time, reason]\n"
            "Authorize\n"
            R"({"decision_id":7,"derivation_ids":"","effect":"allow","evaluation_time":100,"evidence_ids":"",)"
            R"("input_revision":0,"outcome":0,"policy_id":"p",)"
            R"("policy_version":"6f92150a135824bbdd98bb541005ff617062501210942a71b33393a836cbbf1f",)"
            R"("relationship_resolution":"","requested_evidence":"","reason":"ok","scope":"s","target":"t"})" "\n"
            // The decision's commit took revision 1, so the first event is number 2.
            "ledger/2\n"
            "2\n");
  EXPECT_EQ(run.status, 1) << run.err;
  // The second store of decision 7 after its commit is the program's one failure.
  EXPECT_NE(run.err.find("TUVO_ERR_CONFLICT"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tuvo::testing::policy_ledger_cli_test
