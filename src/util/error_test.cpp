/*
 * Checks that identity, payload and message text survive wrapping, and that LS_TRY either hands on
 * the value or returns early with the error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace lodestash::util {
namespace {

const Error ErrSample = Error::New("sample");

struct CapacityInfo {
  long need;
};

TEST(Error, WrapKeepsIdentityAndPayloadThroughChain) {
  Error typed = Error::Typed(CapacityInfo{42}, "need more");
  Error wrapped = Wrapf(Error::Wrap(ErrSample, "inner"), "outer {}", 1);
  EXPECT_EQ(wrapped.Message(), "outer 1: inner: sample");
  EXPECT_TRUE(Is(wrapped, ErrSample));
  EXPECT_FALSE(Is(wrapped, Error::New("sample")));  // same text, other identity

  Error t2 = Error::Wrap(typed, "upload");
  // As walks the cause chain, so the payload is found although the outermost error holds only
  // text.
  ASSERT_NE(t2.As<CapacityInfo>(), nullptr);
  EXPECT_EQ(t2.As<CapacityInfo>()->need, 42);
  EXPECT_EQ(wrapped.As<CapacityInfo>(), nullptr);
}

TEST(Error, ErrnoIsRecoverable) {
  Error e = SysError("read config", ENOENT);
  EXPECT_EQ(e.Message(), "read config: No such file or directory");
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EACCES));
}

Result<int> half(int x) {
  if (x % 2) return Errorf("odd: {}", x);
  return x / 2;
}

Result<int> quarter(int x) {
  LS_TRY(int h, half(x));
  LS_TRY(int q, half(h));
  return q;
}

// quarter(6) gets 3 from its first half call; the second fails on 3, and that error comes back
// unchanged as "odd: 3".
TEST(Result, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().Message(), "odd: 3");
}

}  // namespace
}  // namespace lodestash::util
