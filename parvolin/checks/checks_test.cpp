/*
 * Calls the component's check and option methods against a scripted data tier, then compares the
 * HRESULT, the answer, the exact command text, the way the command was passed and the recorded
 * outcomes. The parameterized suite covers both checks, whose refused commands still end in S_OK
 * and a commit. The `UpdateOption` tests cover the opposite rule, where the runner's error reaches
 * the caller and the outcome is a rollback.
 */
#include <gtest/gtest.h>

#include "parvolin/contracts/datatier.h"
#include "tests/doubles/component_fixture.h"

namespace {

using doubles::ComponentTest;
using doubles::LastError;
namespace progid = parvolin::contracts::progid;

// A runner that refuses what an SQL database would refuse here.
void RefuseBadSql(doubles::DataTier& tier) {
  // Must be installed before the call under test. The command is `args[1]` because `TierCall` puts
  // the connection string first.
  tier.On(progid::kSqlRunner, u"ExecSql", [](std::span<VARIANT* const> args) {
    std::u16string command(com::ToText(*args[1]));
    // An empty expression leaves exactly "select " and an empty filter leaves a trailing " Where
    // ", while " FAmount * 2 " gives "select  FAmount * 2 " and passes.
    if (command == u"select " || command.ends_with(u" Where ") ||
        command.find(u"nosuch") != std::u16string::npos)
      throw com::ComError(0x80040e14, u"syntax error in " + command);
    return com::Variant();
  });
}

struct CheckCase {
  const char* name;
  std::u16string_view exp;
  std::u16string_view table;  // empty: CheckExp
  std::u16string_view command;
  VARIANT_BOOL answer;
};
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class Checks : public ComponentTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(Checks, SendTheCommandByValueAndAnswerWithoutError) {
  const CheckCase& c = GetParam();
  RefuseBadSql(tier);
  com::Bstr exp(c.exp), table(c.table);
  // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so an answer that is never written fails
  // the comparison below.
  VARIANT_BOOL answer = 7;
  HRESULT hr = c.table.empty() ? object->CheckExp(props.Get(), exp.Get(), &answer)
                               : object->CheckFilter(props.Get(), exp.Get(), table.Get(), &answer);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(answer, c.answer);
  auto calls = tier.CallsTo(u"ExecSql");
  // Stops the test here on a wrong count, since the next lines index `calls[0]`.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[1].vt, VT_BSTR);
  EXPECT_EQ(calls[0].args[1].Text(), c.command);
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"commit"}) << "the first vote stands";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Checks,
    testing::Values(CheckCase{"ExpAccepted", u"1", u"", u"select 1", VARIANT_TRUE},
                    CheckCase{"ExpEmpty", u"", u"", u"select ", VARIANT_FALSE},
                    CheckCase{"ExpUntrimmed", u" FAmount * 2 ", u"", u"select  FAmount * 2 ",
                              VARIANT_TRUE},
                    CheckCase{"FilterAccepted", u"FID>1", u"QXVoucherTpl",
                              u"select * From QXVoucherTpl Where FID>1", VARIANT_TRUE},
                    CheckCase{"FilterEmpty", u"", u"QXVoucherTpl",
                              u"select * From QXVoucherTpl Where ", VARIANT_FALSE},
                    CheckCase{"FilterNoTable", u"FID=1", u"nosuch",
                              u"select * From nosuch Where FID=1", VARIANT_FALSE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComponentTest, UpdateOptionQuotesTheOptionAndVotesCompleteLast) {
  // Each quote inside the option is doubled: the two in `it''s` become four, and the last one,
  // next to the closing quote, makes three.
  struct {
    std::u16string_view option;
    LONG fid;
    std::u16string_view command;
  } cases[] = {
      {u"FName='it''s'", 4, u"Update qxtranstables Set FFilter='FName=''it''''s''' Where FID=4"},
      {u"", -12, u"Update qxtranstables Set FFilter='' Where FID=-12"},
      {u"x'; drop table qxtranstables; --", 1,
       u"Update qxtranstables Set FFilter='x''; drop table qxtranstables; --' Where FID=1"},
  };
  for (const auto& c : cases) {
    com::Bstr option(c.option);
    EXPECT_EQ(object->UpdateOption(props.Get(), option.Get(), c.fid), S_OK);
  }
  auto calls = tier.CallsTo(u"ExecSql");
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Unlike the checks, this command arrives by reference; `Text()` still has to give the full
    // string after the call has ended.
    EXPECT_EQ(calls[i].args[1].vt, VT_BYREF | VT_BSTR);
    EXPECT_EQ(calls[i].args[1].Text(), cases[i].command);
  }
  // Outcomes accumulate over the loop, one commit for each of the three calls.
  EXPECT_EQ(tier.outcomes(), (std::vector<std::string>(3, "commit")));
}

TEST_F(ComponentTest, UpdateOptionPassesTheRunnersErrorOnAndStaysAborted) {
  tier.Raise(progid::kSqlRunner, u"ExecSql", 0x80040e37, u"no such table: qxtranstables");
  com::Bstr option(u"a");
  HRESULT hr = object->UpdateOption(props.Get(), option.Get(), 1);
  // The cast turns the unsigned literal into the signed HRESULT type, so both sides compare as the
  // same negative value.
  EXPECT_EQ(hr, HRESULT(0x80040e37));
  EXPECT_EQ(LastError(hr).description, u"no such table: qxtranstables");
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"rollback"});
}

}  // namespace
