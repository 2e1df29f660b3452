// The recovery-kit text: what the writer makes and what the reader takes
// back; the relay refusal bodies the seed publication reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/features/sync/keys/kit/kit.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/lib/build_info.hpp"
#include "sync-protocol/kit/words.hpp"

namespace nolvi::features::sync::keys::kit {
namespace {

using Kind = CommandError::Kind;

// Gives a fixed seed whose bytes count up from n * 7: seed_of(1) starts 7, 8, 9 and seed_of(2)
// starts 14, 15, 16. The cast wraps values past 255.
Key seed_of(std::uint8_t n) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n * 7 + i);
  return k;
}

std::vector<std::string> words_of(const Key& seed) {
  std::vector<std::string> out;
  for (auto w : sync_protocol::kit::seed_to_words(seed)) out.emplace_back(w);
  return out;
}

std::string as_text(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.span().data()), bytes.size());
}

// Hands the text over as bytes with an explicit length, so an invalid UTF-8 byte or an empty text
// reaches the reader unchanged.
Result<Key> read(std::string_view text) {
  return read_kit_text(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(KitText, TheWriterMakesTheHeaderAndOneLinePerWord) {
  const Key seed = seed_of(1);
  const std::string text = as_text(write_kit_text(seed));
  std::string expected = "nolvi-recovery-kit v1\n";
  for (const auto& w : words_of(seed)) expected += w + "\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, seed);
}

TEST(KitText, TheReaderTakesHandEditedKitsAndRefusesEverythingElse) {
  const Key seed = seed_of(2);
  const auto w = words_of(seed);
  // Puts sep after the header and after each word. The index wraps round at the end of the word
  // list, so n = 25 adds the first word again as a 25th word line, and n = 23 leaves out the last
  // word.
  auto join = [&](std::string_view header, std::string_view sep, std::string_view indent,
                  std::size_t n) {
    std::string t = std::string(header) + std::string(sep);
    for (std::size_t i = 0; i < n; ++i)
      t += std::string(indent) + w[i % w.size()] + std::string(sep);
    return t;
  };
  const std::string good = join("nolvi-recovery-kit v1", "\n", "", 24);
  std::string blank_lines = "\n\n  nolvi-recovery-kit v1 \n";
  for (const auto& word : w) blank_lines += "\n" + word + "\n\n";
  // The 24 words are complete and in order but stand on 23 lines, so the layout alone is wrong.
  std::string two_on_a_line = "nolvi-recovery-kit v1\n" + w[0] + " " + w[1] + "\n";
  for (std::size_t i = 2; i < 24; ++i) two_on_a_line += w[i] + "\n";
  // The byte 0xff occurs nowhere in UTF-8. It goes in before the last line feed and so sticks to
  // the end of the 24th word.
  std::string not_utf8 = good;
  not_utf8.insert(not_utf8.size() - 1, "\xff");
  std::string no_last_feed = good;
  no_last_feed.pop_back();

  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // The case without a header starts from an empty one, whose separator substr(1) cuts off, so the
  // text begins with the first word and not with a blank line.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"CR LF line ends", join("nolvi-recovery-kit v1", "\r\n", "", 24), true},
      {"indented words", join("nolvi-recovery-kit v1", "\n", " \t ", 24), true},
      {"blank lines anywhere", blank_lines, true},
      {"no line feed after the last word", no_last_feed, true},
      {"25 word lines: the first 24 count", join("nolvi-recovery-kit v1", "\n", "", 25), true},
      {"version 2", join("nolvi-recovery-kit v2", "\n", "", 24), false},
      {"header in upper case", join("NOLVI-RECOVERY-KIT V1", "\n", "", 24), false},
      {"no header", join("", "\n", "", 24).substr(1), false},
      {"not UTF-8", not_utf8, false},
      {"two words on one line", two_on_a_line, false},
      {"23 words", join("nolvi-recovery-kit v1", "\n", "", 23), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.reads) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, seed) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), Kind::NotARecoveryKit) << c.name;
    }
  }
}

TEST(KitText, ABadChecksumIsNotAKit) {
  // Both words stay in the word list and the layout stays right, so a refusal has to come from the
  // checksum. The seed is fixed, so the same branch below is taken on every run.
  auto w = words_of(seed_of(3));
  std::swap(w[0], w[1]);
  std::string text = "nolvi-recovery-kit v1\n";
  for (const auto& word : w) text += word + "\n";
  // Swapping two different words breaks the checksum (or the same words
  // give the same seed, which the comparison below catches).
  auto r = read(text);
  if (r) {
    EXPECT_EQ(w[0], w[1]);
  } else {
    EXPECT_EQ(r.error().kind(), Kind::NotARecoveryKit);
  }
}

// ---- Refusal bodies ----

TEST(ParseJsonReply, EachBodyReadsAsTheFirstParserThatTakesIt) {
  // Nothing is sent in this test. The parser takes the client as an argument, and the expected
  // fault message below is built from the same relay.relay.
  relay_client::RelayClient relay(
      "http://127.0.0.1:9", relay_client::new_relay_transport(lib::kBuildIdentity, std::nullopt));
  using relay_client::KeyEpochChanging;
  using relay_client::KeyEpochConflict;
  using relay_client::NoChangeDeclared;
  using relay_client::UnrecognisedBody;

  auto fault = [&](std::string_view body) -> std::string {
    auto r = relay_client::parse_json_reply(body, relay);
    const auto* e = std::get_if<CommandError>(&r);
    return e ? e->message() : "not a fault";
  };
  // This body also has the fields of the three epoch replies tested further down; it still reads
  // as a fault, so the fault parser has to come before theirs.
  EXPECT_EQ(fault(R"({"kind":"generation","current_key_epoch":3,"key_epoch":3,"began_at":1})"),
            relay_client::RelayFault{}.into_error(relay.relay).message());
  EXPECT_EQ(fault(R"({"kind":"suspended","sentence":"paused for review"})"),
            CommandError::account_suspended(std::string("paused for review")).message());
  EXPECT_EQ(relay_client::untraced(std::get<CommandError>(relay_client::parse_json_reply(
                                       R"({"epoch":2,"current":null,"successor":null})", relay)))
                .kind(),
            Kind::RootMismatch);

  EXPECT_EQ(std::get<KeyEpochConflict>(
                relay_client::parse_json_reply(R"({"current_key_epoch":3})", relay)),
            KeyEpochConflict{3});
  // The began_at field separates this reply from the next one, which carries key_epoch alone.
  EXPECT_EQ(std::get<KeyEpochChanging>(
                relay_client::parse_json_reply(R"({"key_epoch":4,"began_at":17})", relay)),
            (KeyEpochChanging{4, 17}));
  EXPECT_EQ(std::get<NoChangeDeclared>(relay_client::parse_json_reply(R"({"key_epoch":5})", relay)),
            NoChangeDeclared{5});
  // JSON without a known field, JSON of the wrong type, broken text and an empty body end alike,
  // as UnrecognisedBody and not as an error.
  for (std::string_view other : {"{}", "[]", "not json", ""}) {
    EXPECT_TRUE(
        std::holds_alternative<UnrecognisedBody>(relay_client::parse_json_reply(other, relay)))
        << other;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::keys::kit
