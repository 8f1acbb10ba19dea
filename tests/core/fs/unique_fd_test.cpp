#include "core/fs/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace kavro::fs {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A descriptor of our own to hand over; the null device never blocks or fills.
int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, closes_what_it_holds_when_dropped_and_holds_nothing_by_default) {
  const UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);

  const int fd = open_null();
  {
    const UniqueFd owner(fd);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), fd);
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, a_move_hands_the_descriptor_on_and_closes_the_one_it_replaces) {
  const int first = open_null();
  const int second = open_null();
  UniqueFd from(first);
  UniqueFd to(std::move(from));
  EXPECT_FALSE(from);
  EXPECT_EQ(to.get(), first);

  UniqueFd other(second);
  to = std::move(other);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(to.get(), second);

  to.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(to);
}

TEST(UniqueFd, release_gives_the_descriptor_up_without_closing_it) {
  const int fd = open_null();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFd, close_reports_its_outcome_and_leaves_nothing_held) {
  const int fd = open_null();
  UniqueFd owner(fd);
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner);
  EXPECT_FALSE(is_open(fd));
  // Nothing held: nothing to fail.
  EXPECT_TRUE(owner.close());

  // A number that names no open descriptor: the close fails, and says so.
  UniqueFd stale(fd);
  EXPECT_FALSE(stale.close());
  EXPECT_FALSE(stale);
}

} // namespace
} // namespace kavro::fs
