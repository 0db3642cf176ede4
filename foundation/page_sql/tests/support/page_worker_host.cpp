// A program that runs the pages' SQL as the workstation does, for the tests
// of what its end leaves behind: it prints the pids of its worker (and of
// what the worker started), then ends.
//   page_worker_host <worker> <folder> fork   a stand-in's call forks a child;
//                                             the program returns from main
//   page_worker_host <worker> <folder> crash  a statement runs in pages.db
//                                             of the folder; the program ends
//                                             at once (_exit), as in a crash
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "page_sql/page_worker.h"

namespace {

// Ended with the program's statics, as the workstation's.
tp::TPageWorker& Worker() {
  static tp::TPageWorker worker;
  return worker;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  tp::SetPageWorkerProgram(argv[1]);
  const std::string folder = argv[2], how = argv[3];
  tp::TPageCall call;
  call.folder = folder;
  call.target = "pages.db";
  call.files = {folder + "pages.db"};
  if (how == "fork") {
    call.sql = "fake:fork";
    const tp::TPageAnswer a = Worker().Run(call, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (!a.answered) return 3;
    std::printf("%d %s\n", Worker().Pid(), a.reply.c_str());
    std::fflush(stdout);
    return 0;
  }
  if (how == "crash") {
    call.sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c";
    std::thread([call] { Worker().Run(call, std::chrono::steady_clock::now() + std::chrono::seconds(600)); }).detach();
    int pid = 0;
    for (int i = 0; i < 3000 && (pid = Worker().Pid()) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The statement is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("%d\n", pid);
    std::fflush(stdout);
    ::_exit(0);
  }
  return 2;
}
