/*
 * Tests TDMSender, which keeps a queue of commands in the `sender` table of SenderDB and runs one
 * worker per command, created through a TWorkerRegistry. Fake workers replay a Script chosen by
 * the fixture's `script_` at run time and record each run, with its virtual start time, in a
 * Recorder shared with their threads. The dispatcher runs on a ManualClock, so timers fire only
 * when a test advances time. The module's Pump option advances that clock and settles workers,
 * which lets the waits inside StopSender pass in virtual time. FakeUI answers questions from a
 * list and records the wait window's text. The tests cover queue order, back-off, the watchdog,
 * limits on concurrent workers, server commands and stopping.
 */
#include "exchange/dm_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "queue_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
using platform::Millis;
using namespace std::chrono_literals;

// What a fake worker does in one run.
struct Script {
  // Copied into `FResult`, which the module reads as the command's success.
  bool result = true;
  int errors = 0;     // failed requests reported
  int successes = 0;  // successful requests reported
  json commands;      // server commands handed back
  // The worker spins on this flag before SendEnd, so its thread stays started until the test sets
  // the flag.
  std::atomic<bool>* hold = nullptr;  // runs until this turns true
};

struct Run {
  TSendType type;
  std::string params;
  // Taken from the shared ManualClock; BackOffTable divides differences by 100 ms, so a gap of 10
  // means one second.
  Millis at;  // virtual time of the start
  std::int64_t id;
};

// Runs of all fake workers, shared with their threads, and the workers not
// yet freed.
class Recorder {
 public:
  // Incremented by each FakeWorker constructor and decremented by its destructor, so zero means
  // every fake worker has been freed.
  std::atomic<int> live{0};

  // Worker threads add runs while the test thread reads them, so every access takes `mu_`.
  void Add(Run r) {
    std::lock_guard<std::mutex> lock(mu_);
    runs_.push_back(std::move(r));
  }
  // Returns a copy made under the lock, so callers can iterate without holding it.
  std::vector<Run> Runs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  std::vector<int> Types() const {
    std::vector<int> out;
    for (const auto& r : Runs()) out.push_back(r.type);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;
};

class FakeWorker : public TCustomProcessor {
 public:
  FakeWorker(std::int64_t id, std::function<Script(const FakeWorker&)> script, Recorder& rec,
             const platform::IClock& clock)
      : TCustomProcessor(id), script_(std::move(script)), rec_(rec), clock_(clock) {
    ++rec_.live;
  }
  ~FakeWorker() override { --rec_.live; }

 protected:
  void Execute() override {
    // The script is asked for at run time, so a test can change `script_` between runs and later
    // workers pick up the change.
    const Script s = script_(*this);
    // Recorded before SendStart, so a held worker's run is already visible to AwaitRuns while it
    // still holds.
    rec_.Add({SendType(), Parametrs(), clock_.Now(), ThreadId()});
    SendStart();
    // Failures and successes are reported before any server commands and before the hold, which is
    // the order the back-off counts see them.
    for (int i = 0; i < s.errors; ++i) ErrorConnect();
    for (int i = 0; i < s.successes; ++i) SuccessConnect();
    if (!s.commands.is_null()) GetCommand(s.commands);
    if (s.hold)
      while (!s.hold->load()) std::this_thread::sleep_for(1ms);
    SendEnd();
    // Set after SendEnd; the module learns the result at termination.
    FResult = s.result;
  }

 private:
  std::function<Script(const FakeWorker&)> script_;
  Recorder& rec_;
  const platform::IClock& clock_;
};

class FakeWait : public IWaitForm {
 public:
  void SetText(const std::string& text, bool) override { texts.push_back(text); }
  void SetShowCancelButton(bool show) override { cancel_button = show; }
  void SetOnCancel(std::function<void()> handler) override { on_cancel = std::move(handler); }
  void Show() override { shown = true; }
  // Hide clears the cancel handler and button, so a later pass sees no `on_cancel` (the cancel
  // test checks for it before calling).
  void Hide() override {
    shown = false;
    hidden = true;
    on_cancel = nullptr;
    cancel_button = false;
  }
  std::vector<std::string> texts;
  bool cancel_button = false, shown = false, hidden = false;
  std::function<void()> on_cancel;
};

// The user interface: the wait window and the questions, answered in order.
class FakeUI : public IUIServices {
 public:
  explicit FakeUI(const platform::IClock& clock) : clock_(clock) {}
  // Takes the answers in order. For example, with {false, true} the first question gets No and the
  // second gets Yes; once the list is empty, every answer is No.
  int Notify(const std::string& text, const std::string& caption, int kind) override {
    asked.push_back({text, caption, kind, clock_.Now()});
    const bool yes = !answers.empty() && answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return yes ? kIdYes : kIdNo;
  }
  void Pump() override {}
  IWaitForm* WaitForm() override { return &wait; }

  struct Asked {
    std::string text, caption;
    int kind;
    Millis at;
  };
  std::vector<Asked> asked;
  std::vector<bool> answers;  // in order; No when none is left
  FakeWait wait;

 private:
  const platform::IClock& clock_;
};

class DMSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zero retry delay keeps database retries from stalling the test; TearDown restores 1000 ms.
    TSQLiteDB::SetDefaultRetryDelay(0ms);
    platform::SetMainDispatcher(&dispatcher_);
    qtest::CreateLocalDatabases();
  }
  void TearDown() override {
    // The sender is destroyed first. A worker that is still running frees itself only through the
    // main loop, so the loop is turned afterwards.
    sender_.reset();
    // A worker still running frees itself through the main loop: the loop
    // turns until every worker is gone (the limit only catches a hang).
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (rec_.live > 0 && std::chrono::steady_clock::now() < limit) {
      dispatcher_.ProcessMessages();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(rec_.live.load(), 0) << "a worker was not freed";
    platform::SetMainDispatcher(nullptr);
    TSQLiteDB::SetDefaultRetryDelay(1000ms);
  }

  // Every type gets a fake worker running `script`.
  void FakeAll() {
    // Registers a fake for every type value from stSendPays through stStartUpdate.
    for (int t = stSendPays; t <= stStartUpdate; ++t) Fake(static_cast<TSendType>(t));
  }
  // `writes` lists the databases the worker writes. Two types sharing an entry (as in the watchdog
  // test) never run at the same time.
  void Fake(TSendType type, std::vector<std::string> writes = {}) {
    registry_.Register(
        type,
        [this](const TWorkerArgs& a) -> std::unique_ptr<TCustomProcessor> {
          return std::make_unique<FakeWorker>(
              a.ThreadId, [this](const FakeWorker& w) { return script_(w); }, rec_, clock_);
        },
        std::move(writes));
  }

  void Create() {
    TDMSender::Options o;
    o.Dispatcher = &dispatcher_;
    o.Workers = &registry_;
    o.UI = &ui_;
    // The module calls Pump while it waits, for example during StopSender. Each pass is counted,
    // offered to `on_pass_`, then moves virtual time by `d` and settles workers.
    o.Pump = [this](Millis d) {
      ++passes_;
      if (on_pass_) on_pass_(passes_);
      Step(d);
    };
    sender_ = std::make_unique<TDMSender>(o);
  }

  // Lets the running workers end (their events run here); real time, the
  // limit only catches a hang.
  void Settle() {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < limit) {
      dispatcher_.ProcessMessages();
      // Stops waiting once no worker is started or the sender is gone. While `holding_` is set, a
      // held worker would never end, so only one pass is made.
      if (!sender_ || sender_->StartedThreadCount() == 0 || holding_) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // One more pass delivers anything a worker posted just before the check.
    dispatcher_.ProcessMessages();
  }
  void Step(Millis d) {
    clock_.Advance(d);
    Settle();
  }
  // A held worker's thread records its run when it gets to run: at most a
  // minute for `n` runs to be there.
  void AwaitRuns(std::size_t n) {
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         rec_.Runs().size() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  }
  // Turns the main loop until at most `n` workers run (the held ones); real
  // time, the limit only catches a hang.
  void AwaitStarted(int n) {
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         sender_->StartedThreadCount() > n && std::chrono::steady_clock::now() < until;) {
      dispatcher_.ProcessMessages();
      std::this_thread::sleep_for(1ms);
    }
  }
  // Virtual time in steps of 100 ms.
  void Advance(Millis total) {
    // Moves time in steps of at most 100 ms; for example, 250 ms becomes 100, 100 and 50, with
    // workers settled after each step.
    for (Millis done{0}; done < total; done += 100ms) Step(std::min<Millis>(100ms, total - done));
  }

  std::vector<std::vector<std::string>> Pending() {
    return qtest::Rows(GlobalVars().SenderDB,
                      "SELECT type, parametrs FROM sender WHERE processed = 0 ORDER BY rowid");
  }
  int Count(const std::string& where) {
    return std::stoi(qtest::Value(GlobalVars().SenderDB, "SELECT COUNT(*) FROM sender WHERE " + where));
  }
  std::string Log() const { return inst_.LogText("Sender.log"); }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    // Counts non-overlapping occurrences: each search resumes just past the previous match.
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
  }

  test::ExchangeInstallation inst_;
  // Virtual time starts at 100000 ms, and the dispatcher uses the same clock, so its timers move
  // only with Advance.
  platform::ManualClock clock_{Millis(100000)};
  platform::Dispatcher dispatcher_{clock_};
  TWorkerRegistry registry_;
  Recorder rec_;
  std::function<Script(const FakeWorker&)> script_ = [](const FakeWorker&) { return Script{}; };
  FakeUI ui_{clock_};
  // These references give tests direct access to the wait window and the questions asked.
  FakeWait& wait_ = ui_.wait;
  std::vector<FakeUI::Asked>& asked_ = ui_.asked;
  bool holding_ = false;
  int passes_ = 0;
  std::function<void(int)> on_pass_;
  std::unique_ptr<TDMSender> sender_;
};

TEST_F(DMSenderTest, CreationClosesLeftoversAndDestructionDropsOldRows) {
  const std::string db = GlobalVars().SenderDB;
  // The four rows are: done three days ago, done just now, open for two months, and open since
  // now.
  qtest::Exec(db,
             "INSERT INTO sender (type, date_add, date_process, processed) VALUES "
             "(3, DateTime('now', 'localtime', '-3 days'), DateTime('now', 'localtime', '-3 days'), 1),"
             "(4, DateTime('now', 'localtime', '-3 days'), DateTime('now', 'localtime'), 1),"
             "(0, DateTime('now', 'localtime', '-2 months'), NULL, 0),"
             "(5, DateTime('now', 'localtime'), NULL, 0);");
  Create();
  // Creation removes the row done three days ago and closes both open rows, marking them
  // auto_close; the row done just now is left as it was.
  EXPECT_EQ(qtest::Rows(db, "SELECT type, processed, auto_close FROM sender ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"4", "True", "False"}, {"0", "True", "True"}, {"5", "True", "True"}}));
  // Destruction drops the closed row whose date_add is two months old.
  sender_.reset();
  // The closed command added two months ago is gone; the recent ones stay.
  EXPECT_EQ(qtest::Rows(db, "SELECT type FROM sender ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"4"}, {"5"}}));
  const std::string log = Log();
  EXPECT_NE(log.find("================Открытие модуля отправки================"), std::string::npos);
  EXPECT_NE(log.find("================Закрытие модуля отправки================"), std::string::npos);
}

TEST_F(DMSenderTest, StartQueuesTheStartCommandsAndTheTimersAddTheirs) {
  FakeAll();
  Create();
  // The held worker never ends, so `holding_` keeps Settle from waiting on it.
  holding_ = true;  // nothing is taken while the list is checked
  std::atomic<bool> release{false};
  script_ = [&](const FakeWorker&) {
    Script s;
    s.hold = &release;
    return s;
  };
  EXPECT_FALSE(sender_->SenderStarted());
  Advance(5s);
  EXPECT_TRUE(rec_.Runs().empty()) << "the queue runs only after StartSender";
  sender_->StartSender();
  EXPECT_TRUE(sender_->SenderStarted());
  // StartSender queues types 7, 6, 5, 0, 2, 3 and 4 in that rowid order with empty parameters; the
  // watchdog test shows the same order as hosts, status, users, pays, shifts, services, fee.
  EXPECT_EQ(Pending(), (std::vector<std::vector<std::string>>{
                           {"7", ""}, {"6", ""}, {"5", ""}, {"0", ""}, {"2", ""}, {"3", ""}, {"4", ""}}));
  // The held hosts worker keeps the rest waiting, while the pays timer queues types 0, 1 and 2
  // after rowid 7 within the minute.
  Advance(60s);  // one worker holds the queue; the pays timer adds three
  AwaitRuns(1);
  EXPECT_EQ(rec_.Types(), std::vector<int>{stGetHosts});
  EXPECT_EQ(Count("processed = 0 AND rowid > 7"), 3);
  EXPECT_EQ(qtest::Rows(GlobalVars().SenderDB, "SELECT type FROM sender WHERE rowid > 7 ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"0"}, {"1"}, {"2"}}));
  release = true;
  holding_ = false;
  script_ = [](const FakeWorker&) { return Script{}; };
  Settle();
  // Brings total time to 900 s, by which point the status timer has queued type 6 at least once
  // more.
  Advance(900s - 60s);  // the status timer
  EXPECT_GE(Count("type = 6"), 2);
  EXPECT_NE(Log().find("Запуск модуля отправки"), std::string::npos);
}

TEST_F(DMSenderTest, CommandsRunInRowOrderAndAFailedOneGoesToTheEndKeepingItsDate) {
  FakeAll();
  Create();
  const std::string db = GlobalVars().SenderDB;
  // Fixed dates let the test check that a retried row keeps its date_add.
  qtest::Exec(db,
             "INSERT INTO sender (type, date_add, parametrs) VALUES (3, '2024-05-01 10:00:00', 'first'), "
             "(0, '2024-05-01 10:00:01', 'second'), (3, '2024-05-01 10:00:02', 'third');");
  int runs = 0;
  script_ = [&](const FakeWorker& w) {
    Script s;
    // `runs++` is evaluated only when the parameter is "first", because `&&` short-circuits, so
    // only the first run of "first" fails.
    s.result = !(w.Parametrs() == "first" && runs++ == 0);  // the first fails once
    return s;
  };
  sender_->StartSender();
  // Removes the start-up commands (rowid > 3), so only these three run.
  qtest::Exec(db, "DELETE FROM sender WHERE rowid > 3");  // only the three of the test
  Advance(10s);
  std::vector<std::string> order;
  for (const auto& r : rec_.Runs()) order.push_back(r.params);
  // The failed command ran again after the other two, so it was moved to the end of the queue.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first"}));
  // The only "first" row now has rowid 4, and its original date_add is kept.
  EXPECT_EQ(qtest::Rows(db, "SELECT rowid, date_add, processed FROM sender WHERE parametrs = 'first'"),
            (std::vector<std::vector<std::string>>{{"4", "2024-05-01 10:00:00", "True"}}));
  // The retried worker's thread id is 4, the same as its new rowid.
  EXPECT_EQ(rec_.Runs()[3].id, 4);
  // Each run stamped its row.
  EXPECT_EQ(Count("processed = 1 AND date_send IS NOT NULL AND date_sended IS NOT NULL AND date_process IS NOT NULL"),
            3);
}

TEST_F(DMSenderTest, BackOffTable) {
  FakeAll();
  Create();
  bool fail = true;
  script_ = [&](const FakeWorker&) {
    Script s;
    s.result = !fail;
    s.errors = fail ? 1 : 0;
    s.successes = fail ? 0 : 1;
    return s;
  };
  sender_->AddCommand(stGetFee, "");
  sender_->StartSender();
  // Keeps only the fee row. Each failure re-queues it, so the same command repeats.
  qtest::Exec(GlobalVars().SenderDB, "DELETE FROM sender WHERE rowid > 1");
  auto gaps = [&] {
    std::vector<long> out;
    const auto runs = rec_.Runs();
    for (std::size_t i = 1; i < runs.size(); ++i) out.push_back((runs[i].at - runs[i - 1].at).count() / 100);
    return out;
  };
  // Ten failures, one second apart, raise the interval to 10 s.
  Advance(10s);  // ten failures a second apart
  ASSERT_EQ(rec_.Runs().size(), 10u);
  EXPECT_EQ(sender_->MainTimerInterval(), 10000ms);
  // 91 s at a 10 s interval allows nine more runs (the 11th to 19th failures), and the interval
  // stays at 10 s.
  Advance(91s);  // the 11th to 19th failures change nothing
  EXPECT_EQ(rec_.Runs().size(), 19u);
  EXPECT_EQ(sender_->MainTimerInterval(), 10000ms);
  Advance(10s);
  EXPECT_EQ(rec_.Runs().size(), 20u);
  EXPECT_EQ(sender_->MainTimerInterval(), 30000ms);
  const std::vector<long> g = gaps();  // in 100 ms
  // Expected gaps in 100 ms: nine gaps of 10 (one second) before the tenth failure, then ten gaps
  // of 100 (ten seconds).
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(g[i], 10) << i;
  for (std::size_t i = 9; i < 19; ++i) EXPECT_EQ(g[i], 100) << i;
  fail = false;
  // The next run comes 30 s later and succeeds, resetting the interval to one second, so the run
  // after it follows 1 s later.
  Advance(30500ms);  // one success restores the second
  ASSERT_EQ(rec_.Runs().size(), 22u);
  EXPECT_EQ(gaps()[19], 300);
  EXPECT_EQ(gaps()[20], 10);
  EXPECT_EQ(sender_->MainTimerInterval(), 1000ms);
  EXPECT_EQ(sender_->ErrorConnectCount(), 0);
  const std::string log = Log();
  // Each step change is logged once, not at every failure.
  EXPECT_EQ(Occurrences(log, "Нет положительного ответа от сервера 10 раз подряд, увеличиваем интервал обработки "
                             "комманд до 10 сек"),
            1);
  EXPECT_EQ(Occurrences(log, "до 30 сек"), 1);
  EXPECT_EQ(Occurrences(log, "Получен положительный ответа от сервера, сбрасываем интервал обработки комманд до 1 "
                             "сек."),
            1);
}

TEST_F(DMSenderTest, BackOffStepsUpToTenMinutesAndStopsThere) {
  FakeAll();
  Create();
  // Failure counts mapped to intervals: below 10 gives 1 s, 10–19 gives 10 s, 20–29 gives 30 s,
  // 30–39 gives 60 s, 40–49 gives 300 s, and 50 or more is capped at 600 s (75 still gives 600 s).
  const std::pair<int, Millis> table[] = {{9, 1000ms},    {10, 10000ms},  {19, 10000ms},  {20, 30000ms},
                                          {30, 60000ms},  {40, 300000ms}, {50, 600000ms}, {75, 600000ms}};
  script_ = [](const FakeWorker&) {
    Script s;
    s.errors = 1;
    return s;
  };
  int reported = 0;
  for (const auto& [count, interval] : table) {
    // One worker reports the failures up to `count`.
    script_ = [n = count - reported](const FakeWorker&) {
      Script s;
      s.errors = n;
      return s;
    };
    reported = count;
    sender_->AddCommand(stGetFee, "");
    if (!sender_->SenderStarted()) sender_->StartSender();
    // Removes everything but fee rows, so timer-queued commands do not add reports.
    qtest::Exec(GlobalVars().SenderDB, "DELETE FROM sender WHERE type <> 4");
    // Waits one current interval plus 100 ms, so the next fee worker runs under the interval in
    // force.
    Advance(sender_->MainTimerInterval() + 100ms);
    EXPECT_EQ(sender_->ErrorConnectCount(), count);
    EXPECT_EQ(sender_->MainTimerInterval(), interval) << count;
  }
  EXPECT_EQ(Occurrences(Log(), "50 раз подряд, увеличиваем интервал обработки комманд до 10 мин"), 1);
}

TEST_F(DMSenderTest, WatchdogStartsTheExchangeWhenNoTickCameForMoreThanFifteenMinutes) {
  FakeAll();
  Create();
  // After 15 minutes without StartSender, nothing runs and nothing is queued.
  Advance(15min);
  EXPECT_FALSE(sender_->SenderStarted());
  EXPECT_EQ(Count("1 = 1"), 0);
  // Past 15 minutes, the watchdog starts the sender itself and queues the start-up commands.
  Advance(1min);
  EXPECT_TRUE(sender_->SenderStarted());
  EXPECT_NE(Log().find("Обработка комманд не запускалась более 15 мин, перезапуск сендера"), std::string::npos);
  EXPECT_NE(Log().find("Перезапуск модуля отправки"), std::string::npos);
  Advance(10s);
  EXPECT_EQ(rec_.Types(), (std::vector<int>{stGetHosts, stSendStatus, stGetUsers, stSendPays, stSendShifts,
                                            stGetServices, stGetFee}));
}

TEST_F(DMSenderTest, WatchdogDropsCommandsDoneMoreThanADayAgoWhileTheProgramRuns) {
  FakeAll();
  Create();
  qtest::Exec(GlobalVars().SenderDB,
              "INSERT INTO sender (type, date_add, parametrs, processed, date_process) VALUES "
              "(4, DateTime('now', '-3 days'), 'old', 1, DateTime('now', '-2 days')), "
              "(4, DateTime('now', '-3 days'), 'waiting', 0, NULL), "
              "(4, DateTime('now', 'localtime'), 'recent', 1, DateTime('now', 'localtime'))");
  Advance(1min);
  // Within a minute, the watchdog drops only the old done row; an open row is kept however old it
  // is.
  EXPECT_EQ(qtest::Rows(GlobalVars().SenderDB, "SELECT parametrs FROM sender ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"waiting"}, {"recent"}}));
}

TEST_F(DMSenderTest, WatchdogRestartNeverRunsASecondWorkerOfAKindOrOfTheSameDatabase) {
  FakeAll();
  // The upload and the status poll write the same database.
  Fake(stSendPays, {"payments.db"});
  Fake(stPaysStatus, {"payments.db"});
  Create();
  std::atomic<bool> release{false};
  script_ = [&](const FakeWorker& w) {
    Script s;
    // Only the worker with thread id 1, the upload queued below as rowid 1, is held.
    if (w.SendType() == stSendPays && w.ThreadId() == 1) s.hold = &release;
    return s;
  };
  sender_->AddCommand(stSendPays, "");
  sender_->StartSender();
  qtest::Exec(GlobalVars().SenderDB, "DELETE FROM sender WHERE rowid > 1");
  holding_ = true;
  // The held upload is the only worker; after 16 minutes it has run once and is still started.
  Advance(16min);
  AwaitRuns(1);
  EXPECT_EQ(rec_.Types(), std::vector<int>{stSendPays});
  EXPECT_EQ(sender_->StartedThreadCount(), 1);
  Advance(1min + 2s);  // restarted beside the held upload
  EXPECT_NE(Log().find("перезапуск сендера"), std::string::npos);
  // Commands of other kinds and databases run beside it, one a second, each
  // ended before the clock moves on; another upload or status poll waits,
  // however often it was queued. The limit only catches a hang.
  AwaitStarted(1);
  // Advances a second at a time until every type other than 0 and 1 has run.
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       Count("processed = 0 AND type NOT IN (0, 1)") > 0 && std::chrono::steady_clock::now() < until;) {
    Advance(1s);
    AwaitStarted(1);
  }
  EXPECT_EQ(Count("processed = 0 AND type NOT IN (0, 1)"), 0);
  const auto beside = rec_.Types();
  ASSERT_GT(beside.size(), 5u);
  // Index 0 is the held upload; every later run must be of another type.
  for (std::size_t i = 1; i < beside.size(); ++i) {
    EXPECT_NE(beside[i], stSendPays) << i;
    EXPECT_NE(beside[i], stPaysStatus) << i;
  }
  EXPECT_EQ(sender_->StartedThreadCount(), 1);
  // Once it ends, the waiting ones run.
  release = true;
  holding_ = false;
  Settle();
  Advance(5s);
  const auto after = rec_.Types();
  // After release, both an upload and a status poll run among the later runs.
  EXPECT_NE(std::find(after.begin() + static_cast<long>(beside.size()), after.end(), stSendPays), after.end());
  EXPECT_NE(std::find(after.begin() + static_cast<long>(beside.size()), after.end(), stPaysStatus), after.end());
}

TEST_F(DMSenderTest, OneLogUploadAtATime) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  json seen = json::array();
  std::mutex seen_mu;
  registry_.RegisterSendLog([&](const json& params) -> std::unique_ptr<TCustomProcessor> {
    return std::make_unique<FakeWorker>(
        0,
        [&, params](const FakeWorker&) {
          {
            std::lock_guard<std::mutex> lock(seen_mu);
            seen.push_back(params);
          }
          ++started;
          Script s;
          s.hold = &release;
          return s;
        },
        rec_, clock_);
  });
  Create();
  holding_ = true;
  // Two uploads are requested back to back; only the first starts, and the second waits for it to
  // end.
  sender_->StartSendLog({{"n", 1}});
  sender_->StartSendLog({{"n", 2}});
  // The limits of these waits only catch a hang.
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       started < 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  Settle();
  // A short real-time pause gives a second worker time to appear if it had been started.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(sender_->StartedThreadCount(), 1);
  release = true;
  holding_ = false;
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       (started < 2 || sender_->StartedThreadCount() > 0) && std::chrono::steady_clock::now() < until;) {
    dispatcher_.ProcessMessages();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(sender_->StartedThreadCount(), 0);
  std::lock_guard<std::mutex> lock(seen_mu);
  // Both parameter objects reached their workers, in the order they were requested.
  EXPECT_EQ(seen, json::parse(R"([{"n":1},{"n":2}])"));
}

TEST_F(DMSenderTest, ServerCommandTable) {
  json sendlog_params;
  registry_.RegisterSendLog([&](const json& params) -> std::unique_ptr<TCustomProcessor> {
    sendlog_params = params;
    return std::make_unique<FakeWorker>(
        0, [](const FakeWorker&) { return Script{}; }, rec_, clock_);
  });
  Create();
  // Command names are matched after trimming and ignoring case. The second fee request adds no
  // row. A pays request queues nothing. A sync with "../x" or a line break in the hash adds
  // nothing. Malformed entries (empty or missing command, a bare string, a string param) are
  // skipped.
  const json commands = json::parse(R"([
    {"command": " Request ", "param": {"name": "fee", "param": "x"}},
    {"command": "request", "param": {"name": "FEE", "param": "y"}},
    {"command": "REQUEST", "param": {"name": "services"}},
    {"command": "request", "param": {"name": "vip", "param": "v"}},
    {"command": "request", "param": {"name": "def"}},
    {"command": "request", "param": {"name": "users", "param": "x'); DROP TABLE sender;--"}},
    {"command": "request", "param": {"name": "pays"}},
    {"command": "sync", "param": {"profile": "main", "hash": "ABC123"}},
    {"command": "sync", "param": {"profile": "../x", "hash": "1"}},
    {"command": "sync", "param": {"profile": "main", "hash": "1\r\n[main]"}},
    {"command": "sendlog", "param": {"date": "2024-05-01"}},
    {"command": "reboot", "param": {"now": true}},
    {"command": "", "param": {"name": "fee"}},
    {"param": {"name": "fee"}},
    "request",
    {"command": "request", "param": "fee"}
  ])");
  sender_->ProcessServerCommands(commands);
  // A non-array argument is ignored as a whole.
  sender_->ProcessServerCommands(json::object({{"command", "request"}}));  // not an array: nothing
  // Types 4, 3, 10, 11, 5 and 9 are fee, services, VIP, DEF, users and sync. The users text is
  // stored exactly as sent, and sync becomes "profile=hash".
  EXPECT_EQ(Pending(), (std::vector<std::vector<std::string>>{{"4", "x"},
                                                              {"3", ""},
                                                              {"10", "v"},
                                                              {"11", ""},
                                                              {"5", "x'); DROP TABLE sender;--"},
                                                              {"9", "main=ABC123"}}));
  EXPECT_EQ(sendlog_params, json({{"date", "2024-05-01"}}));
  Settle();
  // The sendlog worker has already ended.
  EXPECT_EQ(sender_->StartedThreadCount(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Получена команда [request] [{\"name\":\"fee\",\"param\":\"x\"}]"), std::string::npos);
  EXPECT_NE(log.find("Получена команда [reboot] [{\"now\":true}]"), std::string::npos);
  EXPECT_NE(log.find("Получена команда обновления [main]."), std::string::npos);
}

TEST_F(DMSenderTest, ServerCommandsOfAWorkerReachTheQueue) {
  FakeAll();
  Create();
  script_ = [](const FakeWorker& w) {
    Script s;
    if (w.SendType() == stSendStatus)
      s.commands = json::array({{{"command", "request"}, {"param", {{"name", "services"}, {"param", "p"}}}}});
    return s;
  };
  sender_->AddCommand(stSendStatus, "");
  sender_->StartSender();
  // Removes start-up rows 2 to 8, leaving only the status command.
  qtest::Exec(GlobalVars().SenderDB, "DELETE FROM sender WHERE rowid BETWEEN 2 AND 8");
  Advance(3s);
  // The services command returned by the status worker is queued and runs next, with parameter
  // "p".
  EXPECT_EQ(rec_.Types(), (std::vector<int>{stSendStatus, stGetServices}));
  EXPECT_EQ(rec_.Runs()[1].params, "p");
}

TEST_F(DMSenderTest, AFailingWorkerStartDoesNotBlockLaterCommandsAndTypesWithoutWorkerAreClosed) {
  Fake(stGetFee);
  // This factory always throws, so the services command can never start.
  registry_.Register(stGetServices, [](const TWorkerArgs&) -> std::unique_ptr<TCustomProcessor> {
    throw std::runtime_error("no resources");
  });
  Create();
  const std::string db = GlobalVars().SenderDB;
  qtest::Exec(db,
             "INSERT INTO sender (type, date_add, parametrs) VALUES (3, '2024-05-01 10:00:00', 's'), "
             "(10, '2024-05-01 10:00:01', 'vip'), (4, '2024-05-01 10:00:02', 'f');");
  sender_->StartSender();
  qtest::Exec(db, "DELETE FROM sender WHERE rowid > 3");
  Advance(3500ms);
  EXPECT_EQ(rec_.Types(), std::vector<int>{stGetFee});
  // The VIP row has no registered worker and is closed without running, keeping its date. Fee ran.
  // Services failed to start and went to the end of the queue unprocessed, also keeping its date.
  EXPECT_EQ(qtest::Rows(db, "SELECT type, processed, date_add FROM sender ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"10", "True", "2024-05-01 10:00:01"},
                                                   {"4", "True", "2024-05-01 10:00:02"},
                                                   {"3", "False", "2024-05-01 10:00:00"}}));
  EXPECT_GE(sender_->ErrorConnectCount(), 1);  // counted for the back-off
  EXPECT_EQ(sender_->StartedThreadCount(), 0);
  EXPECT_TRUE(sender_->MainTimerEnabled());
  const std::string log = Log();
  EXPECT_NE(log.find("Не удалось запустить [Обновление сервисов] [no resources]"), std::string::npos);
  EXPECT_NE(log.find("Нет обработчика комманды [Обновление VIP номеров]"), std::string::npos);
}

TEST_F(DMSenderTest, TerminationRaisesTheEventsOfTheTypeAndTheMainWindowMessages) {
  FakeAll();
  Create();
  std::vector<std::string> events;
  // Each call returns a handler that appends the given name.
  auto note = [&](const std::string& what) { return [&events, what](TDMSender*) { events.push_back(what); }; };
  sender_->OnPaymentUpdated = note("payment");
  sender_->OnBalanceUpdated = note("balance");
  sender_->OnServicesUpdated = note("services");
  sender_->OnFeeUpdated = note("fee");
  sender_->OnUserUpdated = note("users");
  sender_->OnPointParamUpdated = note("point");
  sender_->OnThreadAdd = note("+");
  sender_->OnThreadRemove = note("-");
  sender_->OnSetWorkMsg = [&](const std::string& m) {
    if (!m.empty()) events.push_back(m);
  };
  script_ = [](const FakeWorker& w) {
    Script s;
    s.result = w.SendType() != stGetHosts;
    return s;
  };
  for (TSendType t : {stSendPays, stPaysStatus, stSendShifts, stGetServices, stGetFee, stGetUsers, stSendStatus})
    sender_->AddCommand(t, "");
  sender_->StartSender();
  qtest::Exec(GlobalVars().SenderDB, "DELETE FROM sender WHERE rowid > 7");
  Advance(7500ms);
  // For each command the order is: a running message, "+", a done message, that type's update
  // events, then "-". Pays raises payment and balance, pays status raises payment, shifts raises
  // none, and status raises point. Empty work messages are skipped.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Выполняется: Отправка платежей", "+", "Завершено: Отправка платежей", "payment", "balance",
                        "-", "Выполняется: Обновление статуса платежей", "+", "Завершено: Обновление статуса платежей",
                        "payment", "-", "Выполняется: Отправка информации о смене", "+",
                        "Завершено: Отправка информации о смене", "-", "Выполняется: Обновление сервисов", "+",
                        "Завершено: Обновление сервисов", "services", "-", "Выполняется: Обновление комиссиий", "+",
                        "Завершено: Обновление комиссиий", "fee", "-", "Выполняется: Обновление пользователей", "+",
                        "Завершено: Обновление пользователей", "users", "-",
                        "Выполняется: Обновление параметров точки", "+", "Завершено: Обновление параметров точки",
                        "point", "-"}));
}

TEST_F(DMSenderTest, PendingCommandsView) {
  FakeAll();
  Create();
  // The view lists unprocessed commands with a description column.
  ASSERT_TRUE(sender_->SendQueueConnect());
  EXPECT_EQ(sender_->SendQueue().RecordCount(), 0);
  sender_->AddCommand(stGetUsers, "a'b");
  ASSERT_EQ(sender_->SendQueue().RecordCount(), 1);
  EXPECT_EQ(sender_->SendQueue().FieldByName("description_1").AsString(), "Обновление пользователей");
  EXPECT_EQ(sender_->SendQueue().FieldByName("parametrs").AsString(), "a'b");
  sender_->StartSender();
  Advance(20s);
  // Once the command is processed, it no longer appears in the view.
  EXPECT_EQ(sender_->SendQueue().RecordCount(), 0);
  sender_->SendQueueDisconnect();
  EXPECT_FALSE(sender_->SendQueueActive());
}

TEST_F(DMSenderTest, StopDrainsTheQueueBehindTheWaitWindow) {
  FakeAll();
  Create();
  sender_->StartSender();
  Advance(2s);
  // StopSender returns only after the queue is empty, pumping through Pump in the meantime.
  sender_->StopSender();
  EXPECT_EQ(Count("processed = 0"), 0);
  // The stop returns with every worker freed, none left to post to the main loop.
  EXPECT_EQ(rec_.live.load(), 0);
  // Pays and shifts were queued at the stop and ran.
  const auto types = rec_.Types();
  ASSERT_GE(types.size(), 2u);
  // The last two runs are the pays and shifts commands queued at the stop.
  EXPECT_EQ(std::vector<int>(types.end() - 2, types.end()), (std::vector<int>{stSendPays, stSendShifts}));
  EXPECT_TRUE(wait_.hidden);
  EXPECT_FALSE(wait_.shown);
  ASSERT_FALSE(wait_.texts.empty());
  EXPECT_EQ(wait_.texts.front().rfind("Завершение программы.\r\nЗадач в работе: ", 0), 0u);
  // Everything finished within five minutes, so no question was asked.
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(sender_->SenderStarted());
  EXPECT_NE(Log().find("Остановка модуля отправки"), std::string::npos);
}

TEST_F(DMSenderTest, StopAsksAfterFiveMinutesAndNoWaitsAnotherFive) {
  FakeAll();
  Create();
  script_ = [](const FakeWorker&) {
    Script s;
    s.result = false;  // the server cannot be reached
    s.errors = 1;
    return s;
  };
  sender_->StartSender();
  Advance(1s);
  // The first question is answered No (keep waiting) and the second Yes (give up).
  ui_.answers = {false, true};
  const Millis start = clock_.Now();
  sender_->StopSender();
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0].text,
            "Не удалось завершить все задачи в течении 5 минут\r\nЗавершить программу аварийно?");
  EXPECT_EQ(asked_[0].caption, "Завершение работы");
  EXPECT_EQ(asked_[0].kind, kMbYesNo | kMbIconWarning);
  // The question comes after 300 s of virtual time, and after No, again 300 s later.
  EXPECT_EQ(asked_[0].at - start, 300000ms);
  EXPECT_EQ(asked_[1].at - start, 600000ms);
  EXPECT_EQ(sender_->StartedThreadCount(), 0);
  EXPECT_TRUE(wait_.hidden);
  EXPECT_FALSE(sender_->SenderStarted());
  // Commands that could not be sent stay unprocessed.
  EXPECT_GT(Count("processed = 0"), 0);  // left for the next start
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "Не удалось завершить все задачи в течении 5 минут"), 2);
  EXPECT_EQ(Occurrences(log, "Аварийное завершение модуля отправки"), 1);
}

TEST_F(DMSenderTest, StopCancelAsksAndThenWaitsForTheRunningWorker) {
  FakeAll();
  Create();
  std::atomic<bool> release{false};
  script_ = [&](const FakeWorker&) {
    Script s;
    s.hold = &release;
    return s;
  };
  sender_->StartSender();
  holding_ = true;
  Advance(1500ms);
  ASSERT_EQ(sender_->StartedThreadCount(), 1);
  // Cancel is pressed twice (No, then Yes); the worker ends later.
  ui_.answers = {false, true};
  // Cancel is pressed on passes 100 and 200, and the held worker is released on pass 400.
  on_pass_ = [&](int pass) {
    if ((pass == 100 || pass == 200) && wait_.on_cancel) wait_.on_cancel();
    if (pass == 400) release = true;
  };
  EXPECT_TRUE(wait_.texts.empty());
  sender_->StopSender();
  EXPECT_GE(passes_, 400);
  EXPECT_EQ(rec_.live.load(), 0);
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0].text, "Вы действительно хотите отменить все работающие задачи?");
  EXPECT_EQ(asked_[0].caption, "Завершение работы");
  // The 100 passes between the two presses move the virtual clock by 5000 ms.
  EXPECT_EQ(asked_[1].at - asked_[0].at, 5000ms);
  EXPECT_EQ(sender_->StartedThreadCount(), 0);
  bool critical = false;
  // After Yes, the wait text counts the still-running worker as a critical task.
  for (const auto& t : wait_.texts) critical = critical || t == "Завершение программы.\r\nКритичных задач в работе: 1";
  EXPECT_TRUE(critical);
  EXPECT_TRUE(wait_.hidden);
  holding_ = false;
}

TEST_F(DMSenderTest, AddCommandStoresAnyParameterText) {
  Create();
  // Quotes, semicolons and a newline are stored verbatim.
  const std::string tricky = "'); DELETE FROM sender; --\n\"x\"";
  EXPECT_TRUE(sender_->AddCommand(stGetServices, tricky));
  EXPECT_EQ(Pending(), (std::vector<std::vector<std::string>>{{"3", tricky}}));
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

// The module with the workers of the program against the stand-in.
TEST(DMSenderWithWorkersTest, StartUpCommandsRunAgainstTheStandIn) {
  using namespace std::chrono_literals;
  // Runs the real queue workers against simulated gate and point servers, starting at virtual time
  // zero.
  test::ExchangeInstallation inst;
  platform::ManualClock clock{platform::Millis(0)};
  platform::Dispatcher dispatcher{clock};
  platform::SetMainDispatcher(&dispatcher);
  TSQLiteDB::SetDefaultRetryDelay(0ms);
  qtest::CreateLocalDatabases();
  sim::PointServer point;
  sim::GateServer::Options o;
  o.cert_dir = inst.root() + "certs";
  auto server = std::make_unique<sim::GateServer>(o);
  point.Install(*server);
  server->Start();
  test::UseGateServer(*server);
  const std::string app = GlobalVars().AppPath;
  // Global settings are initialised again so the databases created above are used.
  InitGlobalVars(app, {}, true);
  qtest::Exec(GlobalVars().CashDB, "INSERT INTO shifts (id, guid, date_open) VALUES (1, '{G}', '2024-05-01')");
  // The payment starts with server_status -10; the upload is expected to change it to 10.
  qtest::Exec(GlobalVars().PaymentsDB,
             "INSERT INTO payments (id, receipt, service, date_pay, amount_pl, amount_kl, shift_id, person_id, "
             "server_status, price) VALUES ('p', '1', 15, '2024-05-01 10:00:00', 100, 100, 1, 1, -10, 100)");
  qtest::Exec(GlobalVars().PaymentsParamDB, "INSERT INTO payments_param (id, receipt) VALUES ('p', '1')");
  // The point reply carries a users hash, which leads to a second users request.
  point.SetPointReply({{"rc", 0}, {"hashes", {{"users", "U1"}}}});

  // The workers of this library; the other types have none here.
  TWorkerRegistry registry;
  // Registers this library's workers; types not registered here have no worker.
  RegisterQueueWorkers(registry);
  TDMSender::Options options;
  options.Dispatcher = &dispatcher;
  options.Workers = &registry;
  auto sender = std::make_unique<TDMSender>(options);
  std::vector<std::string> events;
  sender->OnPaymentUpdated = [&](TDMSender*) { events.push_back("payment"); };
  sender->OnPointParamUpdated = [&](TDMSender*) { events.push_back("point"); };
  sender->OnUserUpdated = [&](TDMSender*) { events.push_back("users"); };
  sender->StartSender();
  // Each started worker runs to its end in real time before the clock moves
  // on; a worker is freed in the same turn of the loop that tells the module
  // of its end. The limit only catches a hang.
  auto settle = [&] {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (sender->StartedThreadCount() > 0 && std::chrono::steady_clock::now() < limit) {
      dispatcher.ProcessMessages();
      std::this_thread::sleep_for(1ms);
    }
    dispatcher.ProcessMessages();
    return sender->StartedThreadCount() == 0;
  };
  // At most 150 steps of 100 ms, giving 15 s of virtual time, settled after each step; the loop
  // stops early if a worker fails to end.
  for (int i = 0; i < 150; ++i) {
    clock.Advance(100ms);
    if (!settle()) break;
  }
  EXPECT_EQ(sender->StartedThreadCount(), 0) << "a worker did not end";
  EXPECT_EQ(qtest::Value(GlobalVars().SenderDB, "SELECT COUNT(*) FROM sender WHERE processed = 0"), "0");
  EXPECT_EQ(qtest::Value(GlobalVars().PaymentsDB, "SELECT server_status FROM payments"), "10");
  // The status reply's users hash queued a second users download.
  EXPECT_EQ(events, (std::vector<std::string>{"point", "users", "payment", "users"}));
  std::vector<std::string> types;
  for (const auto& r : server->Requests()) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<std::string>{"cashier-point-param", "users", "pays", "users"}));
  // The sender is destroyed before the server it talks to, and the dispatcher is cleared last.
  sender.reset();
  server.reset();
  platform::SetMainDispatcher(nullptr);
  TSQLiteDB::SetDefaultRetryDelay(1000ms);
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

TEST(SenderWorkersTest, EveryTypeButVipAndDefHasAWorker) {
  test::ExchangeInstallation inst;
  const TWorkerRegistry& workers = SenderWorkers();
  // Every type from stSendPays to stGetDEF except VIP and DEF has a worker, and each created
  // worker keeps the thread id from its arguments.
  for (int t = stSendPays; t <= stGetDEF; ++t) {
    const auto type = static_cast<TSendType>(t);
    EXPECT_EQ(workers.Has(type), type != stGetVIP && type != stGetDEF) << t;
    if (!workers.Has(type)) continue;
    TWorkerArgs args;
    args.ThreadId = 40 + t;
    args.Parametrs = "p=1";
    auto worker = workers.Create(type, args);
    ASSERT_TRUE(worker) << t;
    EXPECT_EQ(worker->ThreadId(), 40 + t);
  }
  EXPECT_TRUE(workers.HasSendLog());
  // The log worker is created with thread id 0.
  EXPECT_EQ(workers.CreateSendLog(nlohmann::json::object())->ThreadId(), 0);
}

}  // namespace
}  // namespace tp
