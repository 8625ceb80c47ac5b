#include "net/internal/mask_keys.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bellwick::net::internal {
namespace {

std::string Keys(size_t n) {
  std::string out(n, '\0');
  FillMaskKeys(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// Keys are never handed out twice: not across calls of any size (block
// boundaries included), not across threads.
// Every length around the word size, from every starting address, in place
// and into another buffer: byte i is masked with key byte i % 4.
TEST(MaskInto, MasksEachByteWithTheKeyInItsPhase) {
  const unsigned char key[4] = {0x01, 0x80, 0xfe, 0x5a};
  std::string source(64 + 8, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 37 + 11);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n <= 64; ++n) {
      const std::string_view data(source.data() + offset, n);
      std::string want(n, '\0');
      for (size_t i = 0; i < n; ++i) want[i] = static_cast<char>(data[i] ^ key[i % 4]);
      std::string out(n + 1, '!');  // one byte past the end stays untouched
      MaskInto(out.data(), data, key);
      EXPECT_EQ(out.substr(0, n), want) << "offset " << offset << ", length " << n;
      EXPECT_EQ(out[n], '!');
      std::string inPlace(data);
      MaskInto(inPlace.data(), inPlace, key);
      EXPECT_EQ(inPlace, want) << "in place, offset " << offset << ", length " << n;
      MaskInto(inPlace.data(), inPlace, key);
      EXPECT_EQ(inPlace, data) << "masking twice gives the data back";
    }
  }
}

TEST(MaskKeys, EveryKeyIsFresh) {
  std::set<std::string> seen;
  size_t keys = 0;
  for (size_t n : {4u, 4u, 256u, 4092u, 8u, 4096u, 12u}) {
    std::string k = Keys(n);
    for (size_t i = 0; i + 4 <= k.size(); i += 4) seen.insert(k.substr(i, 4));
    keys += n / 4;
  }
  // 2,118 keys of 32 bits: even one repeat among them is a rare event.
  EXPECT_GE(seen.size(), keys - 1);
  EXPECT_NE(Keys(4096), Keys(4096));
  std::string other;
  std::thread([&] { other = Keys(64); }).join();
  EXPECT_NE(other, Keys(64));
}

// A forked child does not hand out the keys its parent still holds.
TEST(MaskKeys, AForkedChildDrawsItsOwn) {
  (void)Keys(4);  // the parent now holds the rest of a block
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string k = Keys(64);
    _exit(write(fds[1], k.data(), k.size()) == 64 ? 0 : 1);
  }
  close(fds[1]);
  std::string child(64, '\0');
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 64);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(child, Keys(64));
}

}  // namespace
}  // namespace bellwick::net::internal
