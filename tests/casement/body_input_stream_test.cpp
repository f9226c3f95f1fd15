// A body read the way WebKit reads it: asynchronous 8 KiB reads in the UI thread's event loop
// while another thread still pushes pieces. A lost wake-up would leave a read waiting forever,
// which the loop's time-out turns into a failure.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "casement/core/body_stream.hpp"
#include "casement/gtk/body_input_stream.hpp"

namespace {

using casement::BodyStream;

struct Reading {
  GMainLoop* loop = nullptr;
  GInputStream* stream = nullptr;
  char buffer[8192];
  std::string received;
  std::optional<std::string> error;
  bool timed_out = false;
};

void read_next(Reading& reading);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto& reading = *static_cast<Reading*>(data);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    reading.error = error->message;
    g_error_free(error);
    g_main_loop_quit(reading.loop);
  } else if (n == 0) {
    g_main_loop_quit(reading.loop);
  } else {
    reading.received.append(reading.buffer, static_cast<std::size_t>(n));
    read_next(reading);
  }
}

void read_next(Reading& reading) {
  g_input_stream_read_async(reading.stream, reading.buffer, sizeof reading.buffer,
                            G_PRIORITY_DEFAULT, nullptr, on_read, &reading);
}

// Reads the whole stream in this thread's event loop; the producer runs meanwhile.
Reading read_all(const std::shared_ptr<BodyStream>& body, const std::function<void()>& produce) {
  Reading reading;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  reading.loop = g_main_loop_new(context, FALSE);
  reading.stream = casement::gtk::body_input_stream_new(body);
  GSource* timeout = g_timeout_source_new_seconds(10);
  g_source_set_callback(
      timeout,
      [](gpointer data) {
        auto& r = *static_cast<Reading*>(data);
        r.timed_out = true;
        g_main_loop_quit(r.loop);
        return G_SOURCE_REMOVE;
      },
      &reading, nullptr);
  g_source_attach(timeout, context);
  std::thread producer(produce);
  read_next(reading);
  g_main_loop_run(reading.loop);
  producer.join();
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_object_unref(reading.stream);
  g_main_loop_unref(reading.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return reading;
}

TEST(BodyInputStream, ReadsInTheEventLoopWhileThePiecesArrive) {
  GInputStream* stream = casement::gtk::body_input_stream_new(std::make_shared<BodyStream>());
  ASSERT_TRUE(G_IS_POLLABLE_INPUT_STREAM(stream));
  EXPECT_TRUE(g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream)));
  g_object_unref(stream);

  auto body = std::make_shared<BodyStream>();
  std::string expected;
  for (int i = 0; i < 300; ++i)
    expected += std::string(1000 + i * 7, static_cast<char>('a' + i % 26));
  auto reading = read_all(body, [&] {
    std::size_t at = 0;
    for (int i = 0; i < 300; ++i) {
      const std::size_t size = 1000 + i * 7;
      body->push(expected.substr(at, size));
      at += size;
      // Sometimes ahead of the reader, sometimes behind it.
      if (i % 7 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    body->finish();
  });
  EXPECT_FALSE(reading.timed_out);
  EXPECT_FALSE(reading.error);
  EXPECT_EQ(reading.received.size(), expected.size());
  EXPECT_TRUE(reading.received == expected);
}

TEST(BodyInputStream, AFailureAfterSomeBytesFailsTheRead) {
  auto body = std::make_shared<BodyStream>();
  auto reading = read_all(body, [&] {
    body->push(std::string(20000, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    body->fail("connection reset");
  });
  EXPECT_FALSE(reading.timed_out);
  ASSERT_TRUE(reading.error);
  EXPECT_EQ(*reading.error, "connection reset");
}

TEST(BodyInputStream, DroppingTheStreamAbandonsTheBodyAndStopsTheWakeUps) {
  auto body = std::make_shared<BodyStream>();
  std::atomic<int> wakes = 0;
  body->on_readable([&] { ++wakes; });
  body->push("a");
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(body->readable());

  GInputStream* stream = casement::gtk::body_input_stream_new(body);
  g_object_unref(stream);
  EXPECT_TRUE(body->abandoned());
  body->push("b");
  body->finish();
  EXPECT_EQ(wakes, 1);
}

// The producer's side of a bounded backlog: hold at the limit, go on at half of it, and go on
// when the reader leaves, so that the producer sees nobody reads any more.
TEST(BodyStreamBacklog, HoldsAtTheLimitAndGoesOnAtHalf) {
  auto body = std::make_shared<BodyStream>();
  int drained = 0;
  body->on_drained([&] { ++drained; });
  body->push(std::string(900, 'a'));
  EXPECT_FALSE(body->should_hold(1000));
  body->push(std::string(200, 'b'));
  EXPECT_TRUE(body->should_hold(1000));

  char buffer[1024];
  ASSERT_EQ(body->read(buffer, 500, std::chrono::milliseconds(0)).value(), 500u);
  EXPECT_EQ(drained, 0);  // 600 unread, above half the limit
  ASSERT_EQ(body->read(buffer, 100, std::chrono::milliseconds(0)).value(), 100u);
  EXPECT_EQ(drained, 1);  // 500 unread
  ASSERT_EQ(body->read(buffer, 100, std::chrono::milliseconds(0)).value(), 100u);
  EXPECT_EQ(drained, 1);  // told once per hold

  body->push(std::string(700, 'c'));
  EXPECT_TRUE(body->should_hold(1000));
  body->abandon();
  EXPECT_EQ(drained, 2);
  EXPECT_FALSE(body->should_hold(1000));
}

}  // namespace
