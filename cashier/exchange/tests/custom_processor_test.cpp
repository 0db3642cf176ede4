/*
 * Runs TCustomProcessor workers whose command body is a function supplied by each test, and checks
 * how the worker hands its events to the main thread. The fixture installs its own dispatcher as
 * the main dispatcher in SetUp and removes it in TearDown. Each handler records a note in
 * `events_`, and any note made away from the main thread is also appended to `what_off_main_`.
 * `RunToEnd` starts a worker and pumps the dispatcher until the terminate handler has run, by
 * which time the worker has deleted itself and set the `deleted_` flag from its destructor.
 * Further tests cover unassigned handlers, name-to-type lookup, authentication replies, the
 * worker's database, failures inside handlers and ending with no usable main loop.
 */
#include "exchange/custom_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "exchange_fixture.h"
#include "platform/dispatcher.h"

namespace tp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A worker whose command is a function given by the test.
class ScriptWorker : public TCustomProcessor {
 public:
  using Body = std::function<void(ScriptWorker&)>;
  // Passes 42 to the base as the thread id, which the first test reads back through `ThreadId()`;
  // `deleted` may be null, and the destructor checks for that before writing.
  ScriptWorker(Body body, std::atomic<bool>* deleted)
      : TCustomProcessor(42), body_(std::move(body)), deleted_(deleted) {}
  // Hands the database path to the base: when the file exists `FDB` can run SQL, and when it is
  // missing the body never runs and the command fails.
  ScriptWorker(const std::string& db, Body body, std::atomic<bool>* deleted)
      : TCustomProcessor(db, "", 43), body_(std::move(body)), deleted_(deleted) {}
  ~ScriptWorker() override {
    if (deleted_) *deleted_ = true;
  }

  using TCustomProcessor::AddCommand;
  using TCustomProcessor::AddCommandByName;
  using TCustomProcessor::AuthError;
  using TCustomProcessor::ErrorConnect;
  using TCustomProcessor::FConnect;
  using TCustomProcessor::FDB;
  using TCustomProcessor::FResult;
  using TCustomProcessor::GetCommand;
  using TCustomProcessor::SendEnd;
  using TCustomProcessor::SendStart;
  using TCustomProcessor::SuccessConnect;

 protected:
  // Runs on the worker's own thread once `Start` is called; the body receives the worker so it can
  // call the members made public above.
  void Execute() override { body_(*this); }

 private:
  Body body_;
  // Not owned. It points at an atomic that outlives the worker, so the destructor can report
  // deletion after the worker has freed itself.
  std::atomic<bool>* deleted_;
};

class CustomProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread that runs SetUp is the thread that pumps the dispatcher, so `Note` compares
    // against this id.
    platform::SetMainDispatcher(&dispatcher_);
    main_ = std::this_thread::get_id();
  }
  // `dispatcher_` is destroyed with the fixture, so it is cleared here to leave no main dispatcher
  // pointing at it.
  void TearDown() override { platform::SetMainDispatcher(nullptr); }

  // Starts the worker and runs the main loop until its owner is told of its
  // end (the limit only catches a hang). By then the worker is freed: it
  // never posts to the main loop after its owner has heard of the end.
  void RunToEnd(ScriptWorker* w) {
    // `Result()` is read inside the handler because the worker is freed once the handler returns,
    // so it cannot be read afterwards.
    w->OnTerminate = [this](TCustomProcessor* sender) {
      terminated_result_ = sender->Result();
      Note("terminate");
    };
    w->Start();
    // Waits specifically for "terminate" as the last event; any earlier event alone does not end
    // the pump.
    ASSERT_TRUE(dispatcher_.PumpUntil([&] { return !events_.empty() && events_.back() == "terminate"; }, 120s));
    EXPECT_TRUE(deleted_.load());
  }

  void Note(const std::string& what) {
    // A note made on another thread is recorded twice, so an empty `what_off_main_` shows that
    // every handler ran on the main thread.
    if (std::this_thread::get_id() != main_) what_off_main_ += what + " ";
    events_.push_back(what);
  }

  platform::Dispatcher dispatcher_;
  std::thread::id main_;
  test::ExchangeInstallation inst_;
  std::atomic<bool> deleted_{false};
  std::vector<std::string> events_;
  std::string what_off_main_;
  bool terminated_result_ = false;
};

// The worker advances `step` after each call. A handler seeing the previous value (for example,
// OnAddCommand seeing 1, not 2) shows the worker is blocked until the handler returns.
TEST_F(CustomProcessorTest, EventsRunOnTheMainThreadWhileTheWorkerWaits) {
  std::atomic<int> step{0};
  auto* w = new ScriptWorker(
      [&](ScriptWorker& self) {
        self.SendStart();
        step = 1;
        self.AddCommand(stGetFee, "p");
        step = 2;
        self.GetCommand(json::array({"x"}));
        step = 3;
        self.AuthError("X");
        step = 4;
        self.ErrorConnect();
        step = 5;
        self.SuccessConnect();
        step = 6;
        self.SendEnd();
        // Set after SendEnd; `terminated_result_` being true shows the terminate handler's
        // `Result()` reflects this field.
        self.FResult = true;
      },
      &deleted_);
  // Each handler sees the worker stopped right before its own step.
  auto expect_step = [&](int n) { EXPECT_EQ(step.load(), n); };
  w->OnSendStart = [&](TCustomProcessor* s) {
    expect_step(0);
    EXPECT_EQ(s, w);
    Note("start");
  };
  w->OnAddCommand = [&](TSendType t, const std::string& p) {
    expect_step(1);
    // `stGetFee` prints as 4, which gives the expected "add:4:p".
    Note("add:" + std::to_string(t) + ":" + p);
    return true;
  };
  w->OnGetCommand = [&](const json& c) {
    expect_step(2);
    Note("commands:" + c.dump());
  };
  w->OnAuthError = [&](const std::string& m) {
    expect_step(3);
    Note("auth:" + m);
  };
  w->OnErrorConnect = [&] {
    expect_step(4);
    Note("error");
  };
  w->OnSuccessConnect = [&] {
    expect_step(5);
    Note("success");
  };
  w->OnSendEnd = [&](TCustomProcessor*) {
    expect_step(6);
    Note("end");
  };
  // Before `Start`, the thread id is the one given to the constructor and `Result()` is false.
  EXPECT_EQ(w->ThreadId(), 42);
  EXPECT_FALSE(w->Result());
  RunToEnd(w);
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "add:4:p", R"(commands:["x"])", "auth:X", "error", "success",
                                               "end", "terminate"}));
  EXPECT_EQ(what_off_main_, "");
  EXPECT_TRUE(terminated_result_);
}

// No handler other than the terminate one set by `RunToEnd` is assigned, so every raised event
// must return without effect and the body must reach its end.
TEST_F(CustomProcessorTest, UnassignedEventsDoNothing) {
  auto* w = new ScriptWorker(
      [](ScriptWorker& self) {
        self.SendStart();
        self.AddCommand(stSendPays, "");
        self.AddCommandByName("services");
        self.GetCommand(json::array());
        self.AuthError("x");
        self.ErrorConnect();
        self.SuccessConnect();
        self.SendEnd();
        self.FResult = true;
      },
      &deleted_);
  RunToEnd(w);
  EXPECT_TRUE(terminated_result_);
  EXPECT_EQ(events_, std::vector<std::string>{"terminate"});
}

TEST_F(CustomProcessorTest, AddCommandByNameTable) {
  // Matching ignores case ("Services", "FEE", "Def") but not a trailing space ("services ");
  // "sms", "" and "pays" queue nothing.
  const std::vector<std::string> names = {"Services", "FEE", "vip", "Def", "users", "sms", "", "pays", "services "};
  std::vector<std::pair<int, std::string>> queued;
  auto* w = new ScriptWorker(
      [&](ScriptWorker& self) {
        for (const auto& n : names) self.AddCommandByName(n);
      },
      &deleted_);
  w->OnAddCommand = [&](TSendType t, const std::string& p) {
    queued.emplace_back(t, p);
    // Returning false does not stop the body's loop; every name is still tried, and each match is
    // queued with empty parameters.
    return false;
  };
  RunToEnd(w);
  EXPECT_EQ(queued, (std::vector<std::pair<int, std::string>>{
                        {stGetServices, ""}, {stGetFee, ""}, {stGetVIP, ""}, {stGetDEF, ""}, {stGetUsers, ""}}));
}

TEST_F(CustomProcessorTest, AuthRefusalOfAPostReachesTheMainThreadBeforeTheFailure) {
  sim::GateServer::Options o;
  o.cert_dir = inst_.root() + "certs";
  sim::GateServer server(o);
  server.Start();
  test::UseGateServer(server);
  // The single queued reply carries rc -12 with a display message. The message reaches
  // OnAuthError, then a connection error follows, with no success and a false result.
  server.Queue("services", sim::GateReply::Json({{"rc", -12}, {"display_msg", "Войдите снова"}}));
  auto* w = new ScriptWorker(
      [](ScriptWorker& self) {
        json req, resp;
        self.FResult = self.FConnect.Post("services", req, resp, true);
      },
      &deleted_);
  w->OnAuthError = [&](const std::string& m) { Note("auth:" + m); };
  w->OnErrorConnect = [&] { Note("error"); };
  w->OnSuccessConnect = [&] { Note("success"); };
  RunToEnd(w);
  EXPECT_EQ(events_, (std::vector<std::string>{"auth:Войдите снова", "error", "terminate"}));
  EXPECT_EQ(what_off_main_, "");
  EXPECT_FALSE(terminated_result_);
}

TEST_F(CustomProcessorTest, DatabaseOfTheWorker) {
  const std::string db = inst_.root() + "sender.db";
  { TSQLiteDB create(db, "", true); }
  bool had_db = false;
  auto* w = new ScriptWorker(
      db,
      [&](ScriptWorker& self) {
        had_db = self.FDB && self.FDB->ExecSQL("CREATE TABLE t (a INTEGER);");
        self.FResult = had_db;
      },
      &deleted_);
  RunToEnd(w);
  EXPECT_TRUE(had_db);
  EXPECT_TRUE(terminated_result_);
}

TEST_F(CustomProcessorTest, MissingDatabaseReportsAFailedCommand) {
  bool ran = false;
  // The path names a file that does not exist, so the worker must fail before the body runs, log
  // the command name set below, and still reach terminate.
  auto* w = new ScriptWorker(inst_.root() + "missing.db", [&](ScriptWorker&) { ran = true; }, &deleted_);
  w->SetCommandName("Выгрузка платежей");
  RunToEnd(w);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(terminated_result_);
  EXPECT_EQ(events_, std::vector<std::string>{"terminate"});
  EXPECT_NE(inst_.LogText("Sender.log").find("[Err] [TCustomProcessor.Execute] [Выгрузка платежей]"),
            std::string::npos);
}

// A terminate handler failing with what is no std::exception ends the
// handler only: the worker is finished and freed as after any command, so
// its owner's count of workers is not left short of one for good.
TEST_F(CustomProcessorTest, AFailingTerminateHandlerStillEndsTheWorker) {
  auto* w = new ScriptWorker([](ScriptWorker& self) { self.FResult = true; }, &deleted_);
  w->OnTerminate = [this](TCustomProcessor*) {
    Note("terminate");
    // Throws an int, not a std::exception, after the note, so the pump below waits only for the
    // first event.
    throw 42;
  };
  w->Start();
  ASSERT_TRUE(dispatcher_.PumpUntil([&] { return !events_.empty(); }, 120s));
  EXPECT_TRUE(deleted_.load());
  EXPECT_EQ(events_, std::vector<std::string>{"terminate"});
}

// A worker to free itself that ends when no main loop takes its end (none
// set, or stopped) neither hangs nor frees itself under its owner, who may
// still hold it: it is finished and stays; its handler's failure is logged.
TEST_F(CustomProcessorTest, WorkerEndingWithNoMainLoopStaysForItsOwner) {
  // `stop` chooses between a stopped dispatcher and no dispatcher at all; `line` is the log text
  // each case must leave.
  const struct {
    bool stop;  // else none is set
    const char* line;
  } cases[] = {
      {false, "[TCustomProcessor.Terminate] [none] No main thread dispatcher is set"},
      {true, "[TCustomProcessor.Terminate] [stopped] The main thread dispatcher is stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::atomic<bool> deleted{false};
    auto* w = new ScriptWorker([](ScriptWorker& self) { self.FResult = true; }, &deleted);
    w->SetCommandName(c.stop ? "stopped" : "none");
    w->OnTerminate = [this](TCustomProcessor*) { Note("terminate"); };
    // Done before `Start`, so the worker's end has no running main loop to be posted to.
    if (c.stop) dispatcher_.Stop();
    else platform::SetMainDispatcher(nullptr);
    w->Start();
    // The limit only catches a hang.
    for (const auto limit = std::chrono::steady_clock::now() + 120s;
         !w->Finished() && std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(w->Finished());
    // Not freed, even though the worker would otherwise delete itself, because its owner may still
    // hold the pointer; the explicit delete below frees it.
    EXPECT_FALSE(deleted.load());
    EXPECT_TRUE(w->Result());
    delete w;  // its owner's to free; joins the ended thread
    EXPECT_TRUE(deleted.load());
    // Restored so the next case and TearDown find the fixture's dispatcher set again.
    platform::SetMainDispatcher(&dispatcher_);
  }
  // No handler ran in either case, because none could reach the main thread.
  EXPECT_TRUE(events_.empty());
  const std::string log = inst_.LogText("Sender.log");
  for (const auto& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << c.line;
}

TEST_F(CustomProcessorTest, ExceptionsEndTheCommandAsFailed) {
  auto* w = new ScriptWorker(
      [](ScriptWorker& self) {
        self.FResult = true;
        // `FResult` is already true, so a false result afterwards shows the handler's exception
        // turned the command into a failure.
        self.SendStart();  // the handler's exception comes back to the worker
      },
      &deleted_);
  w->OnSendStart = [](TCustomProcessor*) { throw std::runtime_error("handler failed"); };
  RunToEnd(w);
  EXPECT_FALSE(terminated_result_);
  EXPECT_NE(inst_.LogText("Sender.log").find("handler failed"), std::string::npos);
}

// A stack worker with `FreeOnTerminate` off stays owned by the test. With the loop stopped,
// SendStart cannot be delivered; the worker is released rather than left waiting, `WaitFor`
// returns, and the result is false despite `FResult` being set.
TEST_F(CustomProcessorTest, StoppedMainLoopReleasesAWaitingWorker) {
  std::atomic<bool> deleted{false};
  ScriptWorker w(
      [](ScriptWorker& self) {
        self.FResult = true;
        self.SendStart();
      },
      &deleted);
  w.FreeOnTerminate = false;
  w.OnSendStart = [](TCustomProcessor*) {};
  dispatcher_.Stop();
  w.Start();
  w.WaitFor();
  EXPECT_TRUE(w.Finished());
  EXPECT_FALSE(w.Result());
}

}  // namespace
}  // namespace tp
