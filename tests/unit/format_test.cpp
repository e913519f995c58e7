/*
 * Tests the formatting helpers: Sprintf's verbs and its in-line markers for argument mistakes,
 * duration text, Go-style quoting, Errorf wrapping with %w, clipping at character boundaries and
 * Unicode trimming. Sample and DescribeFields show how a struct becomes printable: DescribeFields
 * names each field to a FieldWriter, and each call returns something callable, so the calls chain.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace {

using namespace std::chrono_literals;

struct Sample {
  std::string State;
  bool Blocked = false;
  std::optional<bool> InternetOK;
  int Attempts = 0;
};

// Sprintf prints a Sample through this function: %+v shows the names given here, %v shows the
// values alone, and an empty optional prints as <nil>.
void DescribeFields(const Sample& s, base::FieldWriter& w) {
  w("State", s.State)("Blocked", s.Blocked)("InternetOK", s.InternetOK)("Attempts", s.Attempts);
}

TEST(Sprintf, RendersEachVerbAsTheLogLinesUseIt) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<int> samples{31, 29, 30};
  const Sample record{"connected", true, std::nullopt, 2};
  const Case cases[] = {
      {base::Sprintf("Connect(): запрошен, сервер=%s", "Германия"), "Connect(): запрошен, сервер=Германия"},
      {base::Sprintf("порт %d", 10808), "порт 10808"},
      {base::Sprintf("%d %d", -7, 18446744073709551615ULL), "-7 18446744073709551615"},
      {base::Sprintf("блокировка рекламы=%v", true), "блокировка рекламы=true"},
      {base::Sprintf("%v", false), "false"},
      {base::Sprintf("задержка %v", 5s), "задержка 5s"},
      {base::Sprintf("ICMP замеры=%v мс", samples), "ICMP замеры=[31 29 30] мс"},
      {base::Sprintf("%v", std::vector<std::string>{}), "[]"},
      {base::Sprintf("ошибка: %v", base::Error("таймаут")), "ошибка: таймаут"},
      {base::Sprintf("status=%+v", record), "status={State:connected Blocked:true InternetOK:<nil> Attempts:2}"},
      {base::Sprintf("status=%v", record), "status={connected true <nil> 2}"},
      {base::Sprintf("уведомление %q не показано", "Привет \"мир\"\n"),
       "уведомление \"Привет \\\"мир\\\"\\n\" не показано"},
      {base::Sprintf("100%% готово"), "100% готово"},
      {base::Sprintf("%v", 12.5), "12.5"},
      {base::Sprintf("%v", 0.1), "0.1"},
      {base::Sprintf("%v", 1e21), "1e+21"},
      {base::Sprintf("%v", 100.0), "100"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ShowsArgumentMistakesInsteadOfCrashing) {
  // A missing argument, an extra argument, an unknown verb and a lone trailing % each leave a
  // marker in the output instead of failing.
  EXPECT_EQ(base::Sprintf("%s и %s", "один"), "один и %!s(MISSING)");
  EXPECT_EQ(base::Sprintf("%s", "a", 2), "a%!(EXTRA 2)");
  EXPECT_EQ(base::Sprintf("%x", 5), "%!x(BADVERB)");
  EXPECT_EQ(base::Sprintf("конец %"), "конец %!(NOVERB)");
}

TEST(DurationText, MatchesTheUsualDurationNotation) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},       {5s, "5s"},
      {15s, "15s"},     {90s, "1m30s"},
      {30min, "30m0s"}, {2h, "2h0m0s"},
      {1500ms, "1.5s"}, {800ms, "800ms"},
      {150ms, "150ms"}, {1500us, "1.5ms"},
      {2us, "2µs"},     {7ns, "7ns"},
      {-5s, "-5s"},     {std::chrono::nanoseconds(3723004005006), "1h2m3.004005006s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(base::DurationText(d), want) << d.count();
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"Сервер 🇩🇪", "\"Сервер 🇩🇪\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"line\xe2\x80\xa8sep", "\"line\\u2028sep\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::Quote(in), want);
}

TEST(Errorf, KeepsTheWrappedErrorAndItsDetail) {
  struct Timeout {
    int seconds;
  };
  const base::Error lookup = base::Error("no such host").With(Timeout{10});
  const base::Error wrapped = base::Errorf("не удалось определить IP сервера (%s): %w", "vpn.example", lookup);
  EXPECT_EQ(wrapped.Message(), "не удалось определить IP сервера (vpn.example): no such host");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "no such host");
  ASSERT_NE(wrapped.Find<Timeout>(), nullptr);
  EXPECT_EQ(wrapped.Find<Timeout>()->seconds, 10);

  // %v only formats the message, so the result keeps no cause and Find cannot reach the Timeout
  // detail; only %w links the errors.
  const base::Error notWrapped = base::Errorf("ошибка: %v", lookup);
  EXPECT_EQ(notWrapped.Cause(), nullptr);
  EXPECT_EQ(notWrapped.Find<Timeout>(), nullptr);
}

TEST(Clip, CutsLongTextOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string clipped;
  };
  const std::vector<Case> cases{
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven cha…"},
      {"ab\xd0\xb6"
       "cd",
       3, "ab…"},  // "ж" would be cut in half
      {"\xd0\xb6\xd0\xb6", 2, "\xd0\xb6…"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Clip(c.text, c.max), c.clipped) << c.text;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(base::TrimSpace(" \t\r\n link \r\n"), "link");
  // The no-break space, the ideographic space and the line separator also count as white space.
  EXPECT_EQ(base::TrimSpace("\xc2\xa0\xe3\x80\x80link\xe2\x80\xa8"), "link");
  EXPECT_EQ(base::TrimSpace("a b"), "a b");
  EXPECT_EQ(base::TrimSpace(" \n "), "");
  // A broken sequence at the end is not white space and is kept.
  EXPECT_EQ(base::TrimSpace("x\xe2\x80"), "x\xe2\x80");
}

}  // namespace
