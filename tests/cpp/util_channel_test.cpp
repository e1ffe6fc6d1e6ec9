/*
 * Drives a bounded channel from both ends and checks the status each call gives back. Items go in
 * through try_send or the waiting send, come out through receive_for in the order they were
 * queued, and either side learns from a Closed status that the other has gone. Senders can be
 * copied, and receivers see the end only after the last copy is released and the queue is empty.
 * The later cases put senders on threads of their own, so that a full or empty channel really
 * makes someone wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/util/channel.hpp"

namespace drovek::util {
namespace {

using std::chrono::milliseconds;

TEST(UtilChannel, TrySendsNeverWaitAndReportWhyAnItemStayedWithTheSender) {
  auto [sender, receiver] = make_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), SendStatus::Sent);
  EXPECT_EQ(sender.try_send(2), SendStatus::Sent);
  EXPECT_EQ(sender.free_slots(), 0u);
  int kept = 3;
  EXPECT_EQ(sender.try_send(std::move(kept)), SendStatus::Full);

  // A zero timeout only polls. The item queued first comes out first, and taking it raises the
  // free slots from 0 to 1.
  std::optional<int> got;
  ASSERT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Item);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(sender.free_slots(), 1u);

  // The pool going away closes the channel for the poller.
  { auto gone = std::move(receiver); }
  // Item 2 is still queued but one slot is free, so this refusal comes from the closing and not
  // from a full channel.
  EXPECT_EQ(sender.try_send(4), SendStatus::Closed);
}

TEST(UtilChannel, ReceiversDrainWhatWasQueuedBeforeTheLastSenderLeft) {
  auto [sender, receiver] = make_channel<int>(4);
  // The copy counts as a sender of its own, so releasing the first one must not close the channel.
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

TEST(UtilChannel, AWaitingSendEndsWhenAReceiverTakesAnItemOrWhenTheChannelCloses) {
  using Item = std::unique_ptr<int>;
  // `wake` is what ends the blocked send, and `status` is what that send must then report.
  struct Case {
    const char* name;
    std::function<void(Receiver<Item>&)> wake;
    SendStatus status;
  };
  const Case cases[] = {
      {"receiver takes an item",
       [](Receiver<Item>& receiver) {
         std::optional<Item> got;
         ASSERT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Item);
         EXPECT_EQ(**got, 1);
       },
       SendStatus::Sent},
      {"channel closes", [](Receiver<Item>& receiver) { receiver.close(); }, SendStatus::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_channel<Item>(1);
    ASSERT_EQ(sender.try_send(std::make_unique<int>(1)), SendStatus::Sent);
    std::atomic<bool> returned{false};
    Item second = std::make_unique<int>(2);
    // Needs no atomic: it is read only after the join, unlike `returned`, which is read while the
    // thread runs.
    SendStatus status{};
    std::thread waiting([&] {
      status = sender.send(std::move(second));
      returned = true;
    });
    // The pause only gives the send time to find the channel full; a send
    // that did not wait would have returned by now.
    std::this_thread::sleep_for(milliseconds{20});
    EXPECT_FALSE(returned);
    c.wake(receiver);
    waiting.join();
    EXPECT_EQ(status, c.status);
    std::optional<Item> got;
    if (c.status == SendStatus::Sent) {
      EXPECT_EQ(second, nullptr);
      ASSERT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Item);
      EXPECT_EQ(**got, 2);
    } else {
      // The refused item stays with the sender; what was queued still drains.
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(*second, 2);
      ASSERT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Item);
      EXPECT_EQ(**got, 1);
      // The sender still exists here, so Closed comes from the receiver's close, and only once the
      // queued item is out.
      EXPECT_EQ(receiver.receive_for(milliseconds{0}, got), ReceiveStatus::Closed);
    }
  }
}

TEST(UtilChannel, WaitingSendersThroughASmallChannelLoseAndRepeatNothing) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  auto [sender, receiver] = make_channel<int>(2);
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = sender]() mutable {
      // Each sender has a range of its own, so no two send the same number: sender 3 sends 6000 to
      // 7999.
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(tx.send(s * kEach + i), SendStatus::Sent);
    });
  }
  // The original counts as a sender too. Without this release the loop below would never see
  // Closed and would wait forever.
  sender.release();
  std::vector<int> seen(kSenders * kEach, 0);
  std::optional<int> got;
  while (receiver.receive_for(milliseconds::max(), got) == ReceiveStatus::Item) {
    ++seen[static_cast<std::size_t>(*got)];
    got.reset();
  }
  // A lost item would leave a 0 and a repeated one a 2, so all 8000 entries must be exactly 1.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSenders * kEach);
}

}  // namespace
}  // namespace drovek::util
