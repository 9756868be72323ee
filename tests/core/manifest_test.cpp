/*
 * Checks the whole path of a file list: validation, JSON encoding, padding, sealing and opening.
 * Small builders make a valid list, and each test then changes one part of it or pushes it to a
 * limit. Validation results are compared by their full text, while sealing and opening failures
 * are compared by error kind or by the whole error. The last tests build lists of an exact size
 * and seal hand-made plaintext, to reach checks that lie behind successful decryption.
 */
#include "core/manifest.hpp"

#include <gtest/gtest.h>

namespace core = velmorix::core;
using K = core::CoreError::Kind;

namespace {

// Any 32 bytes satisfy the fingerprint rule; they become 43 base64url characters without padding.
const std::string k_digest = core::base64url(core::Bytes(32, 0xAB));

// The smallest valid entry: no type, no modification time and no key. Tests overwrite only the
// field they are about.
core::FileEntry file(std::string name, std::uint64_t size = 1) {
  return core::FileEntry{std::move(name), size, "", k_digest, std::nullopt, std::nullopt};
}

core::Manifest list_of(std::vector<core::FileEntry> files) { return core::Manifest{1, std::move(files), std::nullopt}; }

// Turns both results into text so that valid and invalid lists fit in one table; "ok" stands for a
// list that passed.
std::string outcome(const core::Manifest& m) {
  const auto valid = core::validate_manifest(m);
  return valid ? std::string("ok") : core::core_error_text(valid.error());
}

// The seed goes into both the link id and the secret, so two seeds differ in both. A password
// changes the keys while the id stays the same.
core::LinkKeys keys_for(std::uint8_t seed, std::optional<std::string_view> password = std::nullopt) {
  core::Secret secret(32);
  secret.data()[0] = seed;
  auto keys = core::link_keys(core::Id{seed}, secret, password);
  EXPECT_TRUE(keys);
  return std::move(*keys);
}

const core::Nonce k_nonce{};

} // namespace

TEST(ValidateManifest, EachRuleWithItsText) {
  const std::string key32 = core::base64url(core::Bytes(32, 1));
  // Lengths one below and one above 32 show that the decoded length must match exactly.
  const std::string key31 = core::base64url(core::Bytes(31, 1));
  const std::string key33 = core::base64url(core::Bytes(33, 1));
  auto keyed = [&](std::string name, const std::string& key) {
    auto f = file(std::move(name));
    f.key = key;
    return f;
  };
  auto typed = [&](std::string type) {
    auto f = file("a");
    f.type = std::move(type);
    return f;
  };
  auto digest = [&](std::string sha) {
    auto f = file("a");
    f.sha256 = std::move(sha);
    return f;
  };
  // The names f0 to f999 are all different, because a repeated name would be refused for another
  // reason.
  std::vector<core::FileEntry> thousand;
  for (int i = 0; i < 1000; ++i) {
    thousand.push_back(file("f" + std::to_string(i)));
  }
  // This list is too long and also gets an empty first name. The expected text is about the count,
  // so the count must be checked before the names.
  auto thousand_and_one = thousand;
  thousand_and_one.push_back(file("last"));
  thousand_and_one.front().name = ""; // validation stops at the first failure
  // Starting from "a", fifteen rounds add "/a", which gives 16 segments, the most allowed. The
  // next string has 17.
  std::string sixteen = "a", seventeen;
  for (int i = 1; i < 16; ++i) {
    sixteen += "/a";
  }
  seventeen = sixteen + "/a";

  core::Manifest v2 = list_of({file("a")});
  v2.v = 2;
  core::Manifest list_and_files_keyed = list_of({keyed("a", key32)});
  list_and_files_keyed.key = key32;
  core::Manifest list_keyed = list_of({file("a")});
  list_keyed.key = key32;
  core::Manifest list_key_short = list_of({file("a")});
  list_key_short.key = key31;

  // The limits are met exactly and then passed by one. Five segments of 204 bytes and four slashes
  // make 1024 bytes, and one more letter makes 1025 while every segment stays under 255. Sizes
  // 107374182300 and 100 add up to 107374182400, exactly 100 GiB. In the overflow case 10 +
  // UINT64_MAX would wrap to 9, so the sum must be checked without relying on the wrapped value.
  const struct {
    std::string_view label;
    // Names clash when they match after case folding of the whole path, folders included. Capital
    // sigma and final sigma count as the same letter, but sharp s is not expanded to "ss", and
    // dotless i stays apart from "I". Replacing the folding with plain lower-casing or with full
    // folding would change these results.
    core::Manifest manifest;
    // The full text is compared, so a list that breaks two rules also fixes their order. In
    // "a:b/.." the colon of the first segment is reported, not the ".." after it.
    std::string_view text;
  } cases[] = {
      {"one file", list_of({file("a")}), "ok"},
      {"version", v2, "invalid manifest: unknown manifest version"},
      {"none", list_of({}), "invalid manifest: no files"},
      {"1000", list_of(thousand), "ok"},
      {"1001 with a bad first name", list_of(thousand_and_one), "invalid manifest: too many files"},
      {"some keyed", list_of({keyed("a", key32), file("b")}),
       "invalid manifest: some files carry a key of their own and some do not"},
      {"list and files keyed", list_and_files_keyed,
       "invalid manifest: some files carry a key of their own and some do not"},
      {"all keyed", list_of({keyed("a", key32), keyed("b", key32)}), "ok"},
      {"list keyed", list_keyed, "ok"},
      {"list key 31", list_key_short, "invalid manifest: a content key is not 32 bytes of base64url"},
      {"file key 33", list_of({keyed("a", key32), keyed("b", key33)}),
       "invalid manifest: a content key is not 32 bytes of base64url"},
      {"empty name", list_of({file("")}), "invalid manifest: a file name is empty or too long"},
      {"1024 bytes",
       list_of({file(std::string(204, 'a') + "/" + std::string(204, 'b') + "/" + std::string(204, 'c') + "/" +
                     std::string(204, 'd') + "/" + std::string(204, 'e'))}),
       "ok"},
      {"1025 bytes",
       list_of({file(std::string(204, 'a') + "/" + std::string(204, 'b') + "/" + std::string(204, 'c') + "/" +
                     std::string(204, 'd') + "/" + std::string(205, 'e'))}),
       "invalid manifest: a file name is empty or too long"},
      {"segment 255", list_of({file(std::string(255, 'x'))}), "ok"},
      {"segment 256", list_of({file(std::string(256, 'x'))}), "invalid manifest: a file path is malformed"},
      {"16 segments", list_of({file(sixteen)}), "ok"},
      {"17 segments", list_of({file(seventeen)}), "invalid manifest: a file path is malformed"},
      {"a//b", list_of({file("a//b")}), "invalid manifest: a file path is malformed"},
      {"/a", list_of({file("/a")}), "invalid manifest: a file path is malformed"},
      {"a/", list_of({file("a/")}), "invalid manifest: a file path is malformed"},
      {"./a", list_of({file("./a")}), "invalid manifest: a file path tries to leave its folder"},
      {"a/../b", list_of({file("a/../b")}), "invalid manifest: a file path tries to leave its folder"},
      {"dots", list_of({file("..."), file(".hidden"), file("a.b")}), "ok"},
      {"tab", list_of({file("a\tb")}), "invalid manifest: a file name contains a character that is not allowed"},
      {"U+0085", list_of({file("a\u0085")}), "invalid manifest: a file name contains a character that is not allowed"},
      {"U+202E", list_of({file("\u202Etxt")}),
       "invalid manifest: a file name contains a character that is not allowed"},
      {"U+2068", list_of({file("x\u2068")}), "invalid manifest: a file name contains a character that is not allowed"},
      {"DEL", list_of({file("x\x7f")}), "invalid manifest: a file name contains a character that is not allowed"},
      {"colon", list_of({file("c:x")}), "invalid manifest: a file name contains a character that is not allowed"},
      {"backslash", list_of({file("a\\b")}), "invalid manifest: a file name contains a character that is not allowed"},
      {"U+200B and U+2028", list_of({file("a\u200B\u2028")}), "ok"},
      {"segments checked in order", list_of({file("a:b/..")}),
       "invalid manifest: a file name contains a character that is not allowed"},
      {"not UTF-8", list_of({file("caf\xe9")}), "invalid manifest: a file name is not valid UTF-8"},
      {"surrogate bytes", list_of({file("\xed\xa0\x80")}), "invalid manifest: a file name is not valid UTF-8"},
      {"case clash", list_of({file("Report.PDF"), file("report.pdf")}),
       "invalid manifest: two files have the same name"},
      {"folder case clash", list_of({file("a/B.txt"), file("A/b.txt")}),
       "invalid manifest: two files have the same name"},
      {"sharp s", list_of({file("strasse"), file("Stra\u00dfe")}), "ok"},
      {"final sigma", list_of({file("\u039f\u03a3"), file("\u03bf\u03c2")}),
       "invalid manifest: two files have the same name"},
      {"dotted I", list_of({file("I"), file("\u0131")}), "ok"},
      {"100 GiB", list_of({file("a", 107374182300), file("b", 100)}), "ok"},
      {"100 GiB + 1", list_of({file("a", 107374182300), file("b", 101)}), "more data than one transfer may hold"},
      {"overflow", list_of({file("a", 10), file("b", UINT64_MAX)}), "more data than one transfer may hold"},
      {"type tab", list_of({typed("text/\tplain")}), "invalid manifest: a media type is not plain text"},
      {"type non-ASCII", list_of({typed("text/pl\u00e4in")}), "invalid manifest: a media type is not plain text"},
      {"type 255", list_of({typed(std::string(255, 't'))}), "ok"},
      {"type 256", list_of({typed(std::string(256, 't'))}), "invalid manifest: a media type is not plain text"},
      {"digest short", list_of({digest(key31)}), "invalid manifest: a file fingerprint is not 32 bytes of base64url"},
      {"digest padded", list_of({digest(k_digest + "=")}),
       "invalid manifest: a file fingerprint is not 32 bytes of base64url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the trace gives the label of
    // the one that failed.
    EXPECT_EQ(outcome(c.manifest), c.text);
  }
}

TEST(EncodeManifest, CompactDeclaredOrderAndEscapes) {
  core::Manifest m = list_of({file("a\"b\\c/\u00e9\x01\x1f\x7f\n", 5), file("x", 0)});
  m.files[0].type = "text/plain";
  m.files[0].modified = 1700000000000;
  // "K" and "L" are not valid keys, and a list key beside a file key is refused by validation. The
  // encoder writes them all the same, so checking is left to the callers.
  m.files[1].key = "K";
  m.key = "L";
  // An empty type and absent optional fields are left out, but size 0 is written. Control
  // characters below 0x20 are escaped, newline in its short form, while 0x7f, the slash and the
  // non-ASCII letter are written as they are.
  EXPECT_EQ(core::encode_manifest(m),
            "{\"v\":1,\"files\":[{\"name\":\"a\\\"b\\\\c/\u00e9\\u0001\\u001f\x7f\\n\",\"size\":5,"
            "\"type\":\"text/plain\",\"sha256\":\"" +
                k_digest + "\",\"modified\":1700000000000},{\"name\":\"x\",\"size\":0,\"sha256\":\"" + k_digest +
                "\",\"key\":\"K\"}],\"key\":\"L\"}");
}

TEST(SealManifest, RoundTripsAndIsBoundToItsKeys) {
  core::Manifest m = list_of({file("docs/a.txt", 3), file("b", 0)});
  m.files[0].type = "text/plain";
  m.files[0].modified = 12;
  const core::LinkKeys keys = keys_for(1);
  const auto sealed = core::seal_manifest(keys, m, k_nonce);
  ASSERT_TRUE(sealed);
  // Sealing adds 28 bytes, and what remains must be a multiple of 256. The sealed size therefore
  // shows the length of the list only in steps of 256.
  EXPECT_EQ((sealed->size() - 28) % 256, 0u);
  const auto opened = core::open_manifest(keys, *sealed);
  ASSERT_TRUE(opened) << core::core_error_text(opened.error());
  EXPECT_EQ(*opened, m);

  // Same id and secret, but the password changes the meta key, so opening fails in decryption and
  // not in a later check.
  EXPECT_EQ(core::open_manifest(keys_for(1, "pw"), *sealed).error().kind, K::Decrypt);
  EXPECT_EQ(core::open_manifest(keys_for(2), *sealed).error().kind, K::Decrypt);
  const auto with_password = core::seal_manifest(keys_for(1, "one"), m, k_nonce);
  ASSERT_TRUE(with_password);
  EXPECT_EQ(core::open_manifest(keys_for(1, "two"), *with_password).error().kind, K::Decrypt);
  // Flips one bit at every 37th byte, each time in a fresh copy, so each failure comes from a
  // single change.
  for (std::size_t i = 0; i < sealed->size(); i += 37) {
    core::Bytes changed = *sealed;
    changed[i] ^= 0x80;
    EXPECT_EQ(core::open_manifest(keys, changed).error().kind, K::Decrypt) << i;
  }

  // 524289 is one byte over the 524288 limit and is refused for its length, not as a failed
  // decryption. 27 bytes are fewer than the 28 that sealing adds, so no message fits, yet the kind
  // is still Decrypt.
  EXPECT_EQ(core::open_manifest(keys, core::Bytes(524289)).error().kind, K::BadLength);
  EXPECT_EQ(core::open_manifest(keys, core::Bytes(27)).error().kind, K::Decrypt);
  // Sealing validates the list first, so an invalid one never becomes a sealed list.
  EXPECT_EQ(core::seal_manifest(keys, list_of({}), k_nonce).error(), core::CoreError::bad_manifest("no files"));
}

TEST(SealManifest, LongestListThatFits) {
  // The largest padded length whose sealed list fits is 524032 (2047 * 256); less the 4-byte frame.
  const std::size_t longest_json = 524032 - 4;
  const core::LinkKeys keys = keys_for(3);
  // Names of one fixed length give entries of one fixed size; the rest is spread over the first names.
  auto name_of = [](std::size_t i, std::size_t length) {
    // The number at the front keeps names different although all have the same length.
    std::string name = std::to_string(i) + "-";
    while (name.size() < length) {
      // A slash is placed at every 200th character, giving segments of at most 199 bytes, below
      // the 255 limit. Even a 1024-byte name then has only six segments.
      name += (name.size() + 1) % 200 == 0 ? '/' : 'z';
    }
    // A length of 600 would end in a slash, which validation refuses as a malformed path.
    if (name.back() == '/') {
      name.back() = 'y';
    }
    return name;
  };
  // Measures the JSON of one entry and the cost of each further one, comma included, then fills up
  // the difference with longer names. For 524028 bytes, one is 693 and step is 676, so n is 775
  // and rest is 111: the first name grows from 600 to 711 bytes.
  auto sized = [&](std::size_t json_bytes) {
    const std::size_t length = 600;
    const std::size_t one = core::encode_manifest(list_of({file(name_of(0, length))})).size();
    const std::size_t step =
        core::encode_manifest(list_of({file(name_of(0, length)), file(name_of(1, length))})).size() - one;
    const std::size_t n = (json_bytes - one) / step + 1;
    std::size_t rest = json_bytes - (one + (n - 1) * step);
    core::Manifest m = list_of({});
    for (std::size_t i = 0; i < n; ++i) {
      // A name may grow by at most 424 bytes to stay within 1024. What is left over, always less
      // than one step, moves on to the next name.
      const std::size_t grow = std::min<std::size_t>(rest, 1024 - length);
      rest -= grow;
      m.files.push_back(file(name_of(i, length + grow)));
    }
    return m;
  };
  const core::Manifest fits = sized(longest_json);
  ASSERT_EQ(core::encode_manifest(fits).size(), longest_json);
  EXPECT_TRUE(core::seal_manifest(keys, fits, k_nonce));
  // One more byte gives 524033 with the frame, which pads to 524288; the 28 bytes added by sealing
  // then exceed the limit.
  const core::Manifest over = sized(longest_json + 1);
  ASSERT_EQ(core::encode_manifest(over).size(), longest_json + 1);
  EXPECT_EQ(core::seal_manifest(keys, over, k_nonce).error(),
            core::CoreError::bad_manifest("the file list is too long"));
}

TEST(OpenManifest, DamagedPaddingAndEmptyList) {
  const core::LinkKeys keys = keys_for(4);
  // Must equal the associated data that open_manifest uses. Otherwise decryption itself would fail
  // and the checks behind it would not be reached.
  const core::Bytes ad = core::associated_data("velmorix/v1/manifest", {keys.id});
  auto sealed_text = [&](const core::Bytes& padded) { return core::seal(keys.meta.bytes(), k_nonce, ad, padded); };
  // The frame announces 9 bytes but only 2 follow, so trusting the length would read past the end.
  const core::Bytes declares_more{0, 0, 0, 9, '{', '}'};
  // Here the length is right, but 0xC3 needs a continuation byte and 0x28 is not one. Invalid
  // UTF-8 is reported as damaged padding too.
  const core::Bytes not_utf8{0, 0, 0, 2, 0xC3, 0x28};
  const std::string empty = "{\"v\":1,\"files\":[]}";
  // Correctly padded and well-formed JSON, built by hand because seal_manifest refuses an empty
  // list. Opening must therefore validate again after parsing.
  const core::Secret empty_padded =
      core::pad_plaintext(std::span(reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size()));
  EXPECT_EQ(core::open_manifest(keys, sealed_text(declares_more)).error(),
            core::CoreError::bad_manifest("damaged padding"));
  EXPECT_EQ(core::open_manifest(keys, sealed_text(not_utf8)).error(), core::CoreError::bad_manifest("damaged padding"));
  EXPECT_EQ(
      core::open_manifest(keys, sealed_text(core::Bytes(empty_padded.bytes().begin(), empty_padded.bytes().end())))
          .error(),
      core::CoreError::bad_manifest("no files"));
}
