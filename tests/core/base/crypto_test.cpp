/*
 * Checks SHA-256 against known digests, both in one call and fed in pieces, and that a hasher can
 * be used again after it finishes.
 */
#include "core/crypto.hpp"
#include "core/text/hex.hpp"

#include <gtest/gtest.h>

namespace kavro::crypto {
namespace {

TEST(Sha256, gives_the_published_digests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding and length, so a second block
  // is needed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(text::to_hex(sha256("abc")), sha256_hex("abc"));
}

TEST(Sha256, streamed_pieces_give_the_digest_of_the_whole) {
  Sha256 hasher;
  const std::string chunk(1000, 'a');
  // 1000 is no multiple of 64, so most pieces begin inside a block.
  for (int i = 0; i < 1000; ++i)
    hasher.update(chunk); // one million "a", across many blocks
  EXPECT_EQ(hasher.finish_hex(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // After finish the hasher starts afresh; empty pieces change nothing.
  hasher.update("a");
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(hasher.finish_hex(), sha256_hex(""));
}

} // namespace
} // namespace kavro::crypto
