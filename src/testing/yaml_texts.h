// Texts that are hard to write as YAML scalars, for round-trip tests of the
// YAML writer and of the records written with it: YAML keywords and numbers,
// indicators, blanks and line breaks at either end, controls, non-ASCII
// characters, PEM blocks, and a deterministic batch of random mixtures.
//
// Thread-safety: pure functions; test-only.
#ifndef NIMB_TESTING_YAML_TEXTS_H_
#define NIMB_TESTING_YAML_TEXTS_H_

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nimb::testing {

inline std::string PemBlock(std::string_view type, std::string_view line_end) {
  std::string pem = "-----BEGIN " + std::string(type) + "-----" + std::string(line_end);
  for (int i = 0; i < 6; ++i) {
    pem += "MIIBszCCAVmgAwIBAgIQK3ZpbXh5ZW5jb2RlZGRhdGFhYmNkZWZnaGlqa2xtbm9w+/=" +
           std::string(line_end);
  }
  pem += "-----END " + std::string(type) + "-----" + std::string(line_end);
  return pem;
}

inline std::vector<std::string> TrickyTexts() {
  using namespace std::string_literals;
  std::vector<std::string> texts = {
      "", " ", "  ", "\t", "plain", "two words", "a  b",
      // Words and numbers that readers turn into other types.
      "true", "True", "TRUE", "false", "null", "Null", "NULL", "~", "yes", "No", "on", "OFF", "y",
      "n", "123", "-123", "+1", "007", "1_000", "0x1F", "0o17", "0b101", "1.5", ".5", "1.", "1e3",
      "-1.5E-3", ".inf", "-.Inf", ".nan", "1:20", "190:20:30.15", "2001-12-14",
      "2001-12-14t21:59:43.10-05:00", "<<", "=", "10.0.0.1", "10.0.0.2/24", "v1.33.3+k3s1",
      // Indicators.
      ":", "::", "a:", "a: b", "a:b", "http://x:80/", "#", "# x", "a #b", "a#b", "- x", "-", "--",
      "--disable=traefik", "-x", "---", "--- x", "...", "? x", "?", "?x", ":x", "{a}", "[a]", "}",
      "]", "a, b", ",", "*x", "&x", "!x", "!!str", "|", "|-", ">", "'", "\"", "'quoted'",
      "\"double\"", "%x", "@x", "`x", "\\", "a\\nb", "${x}",
      // Blanks and line breaks at the edges and inside.
      " leading", "trailing ", "\tleading tab", "trailing tab\t", "in\tside", "\n", "\n\n", "a\n",
      "a\n\n", "a\n\n\n", "\na", "\n\na\n", " a\nb", "  a\n b\n", "\ta\nb", "a\n b", "a\nb",
      "a \nb", "a\t\nb", "a\n\tb", "a\nb ", "a\nb\t", "a\n \n", "a\n\n b", "a\n#b\n---\n...\n- c",
      "x: |\n  y", "a\r\nb\r\n", "\r", "a\rb",
      // Controls and other characters that need escapes.
      "\0"s, "nul\0byte"s, "\x01\x07\x08\x0b\x0c\x1b\x7f", "bell\a\nnext",
      // Non-ASCII.
      "é", "日本語", "emoji 😀", "\u00a0nbsp", "nbsp\u00a0", "nel\u0085x", "ls\u2028ps\u2029",
      "a\u2028\nb", "bom\ufeff", "\ufeffbom", "soft\u00adhyphen", "\uFFFE", "\U0010FFFF",
      "\u0080\u009f",
      // PEM texts and long texts.
      PemBlock("CERTIFICATE", "\n"), PemBlock("EC PRIVATE KEY", "\n") + PemBlock("X", "\n"),
      PemBlock("CERTIFICATE", "\r\n"), "\n" + PemBlock("CERTIFICATE", "\n") + "\n\n",
      std::string(3000, 'A') + "==", std::string(1500, 'x') + "\n" + std::string(1500, 'y')};
  return texts;
}

// `count` texts of up to eight characters drawn from the characters that
// matter to YAML's syntax, the same for every run.
inline std::vector<std::string> RandomTexts(int count, uint32_t seed) {
  static const std::vector<std::string> kPieces = {
      " ", "\t", "\n", "\r", ":", "#", "-", "'", "\"",     "\\",
      "?", "[",  "{",  ",",  "|", ">", "!", "&", "*",      "~",
      "%", "0",  "1",  ".",  "e", "x", "a", "é", "\u2028", std::string(1, '\0')};
  std::mt19937 random(seed);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string text;
    int length = static_cast<int>(random() % 9);
    for (int j = 0; j < length; ++j) text += kPieces[random() % kPieces.size()];
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace nimb::testing

#endif  // NIMB_TESTING_YAML_TEXTS_H_
