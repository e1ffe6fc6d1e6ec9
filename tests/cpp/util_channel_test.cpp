#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/util/channel.hpp"

namespace drovek::util {
namespace {

using std::chrono::milliseconds;

TEST(UtilChannel, SendsNeverWaitAndReportWhyAnItemStayedWithTheSender) {
  auto [sender, receiver] = make_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), SendStatus::Sent);
  EXPECT_EQ(sender.try_send(2), SendStatus::Sent);
  EXPECT_EQ(sender.free_slots(), 0u);
  int kept = 3;
  EXPECT_EQ(sender.try_send(std::move(kept)), SendStatus::Full);

  std::optional<int> got;
  ASSERT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Item);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(sender.free_slots(), 1u);

  // The pool going away closes the channel for the poller.
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.try_send(4), SendStatus::Closed);
}

TEST(UtilChannel, ReceiversDrainWhatWasQueuedBeforeTheLastSenderLeft) {
  auto [sender, receiver] = make_channel<int>(4);
  Sender<int> second = sender;
  ASSERT_EQ(sender.try_send(7), SendStatus::Sent);
  sender.release();
  std::optional<int> got;
  ASSERT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Item);
  EXPECT_EQ(*got, 7);
  got.reset();
  EXPECT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Timeout);  // one sender remains
  second.release();
  EXPECT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Closed);
}

TEST(UtilChannel, TheLongestReceiveWaitsForTheItem) {
  auto [sender, receiver] = make_channel<int>(1);
  // The pause only makes the send land during the receive. A timeout that
  // overflowed into the past would report Timeout at once.
  std::jthread producer([tx = std::move(sender)]() mutable {
    std::this_thread::sleep_for(milliseconds{20});
    tx.try_send(9);
  });
  std::optional<int> got;
  ASSERT_EQ(receiver.receive_for(milliseconds::max(), got), ReceiveStatus::Item);
  EXPECT_EQ(*got, 9);
}

}  // namespace
}  // namespace drovek::util
