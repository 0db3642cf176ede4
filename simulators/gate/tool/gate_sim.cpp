// gate-sim: the stand-in of the network's server as a program.
//
//   gate-sim --dir <folder> [--https-port N] [--http-port N]
//            [--install <program folder>] [--login <point login>]
//
// Writes the test CA to <folder>/ca.pem and the ports to <folder>/ports
// ("https=N" and "http=N" lines). With --install it points that
// installation's "Sender.ini" at this server (hosts, the built-in host the
// enrolment program asks) and lays out its test authority as the
// installation's authority of the network ("UserData/Cert/ServerCA.pem"). With --login the point of that login
// may enrol ("/reg/"): its one-time password is written to <folder>/enrol
// ("login=" and "pass=" lines, mode 0600), and payments are checked against
// the certificate it is issued. Prints a line for each payment the point
// uploads, a "cancel_pay:" line for each cancel it answered (always status
// 105 with a new server id) and a "violation:" line for each request that
// broke the protocol or repeated the cancel of a payment already cancelled.
// The payments it took and its next server id (of payments and cash rows)
// live in <folder>/state.json, so that a stand-in started again goes on
// from them.
// Runs until SIGINT or SIGTERM.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "platform/ini.h"
#include "platform/system.h"
#include "gate/auth_daytime.h"
#include "gate/gate_point.h"
#include "gate/gate_reg.h"
#include "gate/gate_server.h"
#include "gate/test_ca.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: gate-sim --dir <folder> [--https-port N] [--http-port N]\n"
               "                [--install <program folder>] [--login <point login>]\n");
  return 2;
}

std::uint16_t ParsePort(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 0 || v > 65535) throw std::runtime_error(std::string("bad port: ") + text);
  return static_cast<std::uint16_t>(v);
}

// The point's own data in the status reply, as the demo point's enrolment
// describes it: the window's title shows its number.
nlohmann::json DemoPointParams() {
  const tp::sim::RegPoint p = tp::sim::DemoRegPoint("demo", "");
  return {{"point_num", std::stoi(p.point_id)},   {"point_address", p.point_address},
          {"agent_name", p.agent_name},           {"agent_INN", "5036000017"},
          {"agent_doc_num", p.agent_doc},         {"agent_phone", "+7 495 000-00-17"},
          {"operator_name", "ООО «Демо Оператор»"}, {"operator_INN", "7701000017"},
          {"service_phone", "8 800 000-00-17"}};
}

// The payments and shifts of the last run and the next server id, from state.json.
void LoadState(const std::string& file, tp::sim::PointServer& point) {
  std::ifstream in(file);
  if (!in) return;
  const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
  if (!state.is_object()) {
    std::fprintf(stderr, "gate-sim: %s does not read; starting afresh\n", file.c_str());
    return;
  }
  std::vector<tp::sim::PointServer::Payment> pays;
  for (const auto& item : state.value("payments", nlohmann::json::array())) {
    tp::sim::PointServer::Payment p;
    p.id = item.value("id", "");
    p.receipt = item.value("receipt", "");
    p.server_id = item.value("server_id", std::int64_t{0});
    p.status = item.value("status", 0);
    pays.push_back(std::move(p));
  }
  std::map<std::string, std::int64_t> shifts;
  const nlohmann::json& shift_ids = state.contains("shifts") ? state["shifts"] : nlohmann::json::object();
  if (shift_ids.is_object())
    for (const auto& [guid, id] : shift_ids.items())
      if (id.is_number_integer()) shifts[guid] = id.get<std::int64_t>();
  point.Restore(std::move(pays), state.value("next_server_id", std::int64_t{1001}), std::move(shifts));
}

// Written whole to a new file that then takes the name.
void SaveState(const std::string& file, const std::vector<tp::sim::PointServer::Payment>& pays,
               const std::map<std::string, std::int64_t>& shifts, std::int64_t next_server_id) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : pays)
    list.push_back({{"id", p.id}, {"receipt", p.receipt}, {"server_id", p.server_id}, {"status", p.status}});
  const std::string tmp = file + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << nlohmann::json{{"next_server_id", next_server_id}, {"payments", list}, {"shifts", shifts}}.dump(1)
        << "\n";
    if (!out) return;
  }
  std::rename(tmp.c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  tp::sim::GateServer::Options opt;
  std::string install, login;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const bool has_value = i + 1 < argc;
      if (a == "--dir" && has_value) opt.cert_dir = argv[++i];
      else if (a == "--https-port" && has_value) opt.https_port = ParsePort(argv[++i]);
      else if (a == "--http-port" && has_value) opt.http_port = ParsePort(argv[++i]);
      else if (a == "--install" && has_value) install = argv[++i];
      else if (a == "--login" && has_value) login = argv[++i];
      else return Usage();
    }
    if (opt.cert_dir.empty()) return Usage();

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

    tp::sim::PointServer point;  // the point's payments, users, cash report and status
    tp::sim::RegService reg;      // the point's enrolment
    opt.client_cert_optional = true;
    tp::sim::GateServer server(opt);
    point.Install(server);
    reg.Install(server);
    reg.SetOnIssued([&point](const std::string&, const std::string& pem) {
      point.SetCertificateBody(tp::sim::RegService::CertificateBody(pem));
    });
    // The point's cash references: what a cash-in or a payout can be, and two reasons.
    point.SetPointReply(
        {{"rc", 1},
         {"point_params", DemoPointParams()},
         {"hash", "demo-cash-references-1"},
         {"cash_references",
          {{"encash_type",
            {{{"id", 1}, {"name", "Внесение"}, {"is_dec", 0}}, {{"id", 2}, {"name", "Инкассация"}, {"is_dec", 1}}}},
           {"encash_send_to",
            {{{"id", 1}, {"name", "Банк"}, {"descr_outcom", "Сдано в банк"}, {"descr_incom", "Получено из банка"}},
             {{"id", 2},
              {"name", "Размен"},
              {"descr_outcom", "Выдано на размен"},
              {"descr_incom", "Получено на размен"}}}}}}});
    // The agent's balance for "Обновить баланс агента".
    point.SetBalance({{"balance", 15000.5}, {"credit", 5000}, {"group_balance", 15000.5}, {"group_over", 5000},
                      {"klient_balance", 15000.5}, {"klient_over", 5000}});
    point.SetPaymentStatuses(tp::sim::PointServer::DemoPaymentStatuses());
    std::string dir = opt.cert_dir;
    if (dir.back() != '/') dir += '/';
    const std::string state_file = dir + "state.json";
    LoadState(state_file, point);
    server.On("auth", tp::sim::MakeAuthHandler(tp::sim::DemoCashiers()));
    server.Start();
    const std::string https = std::to_string(server.HttpsPort());
    const std::string http = std::to_string(server.HttpPort());

    if (!login.empty()) {
      unsigned char raw[6];
      if (!tp::platform::RandomBytes(raw, sizeof raw)) throw std::runtime_error("no random source");
      std::string pass;
      for (unsigned char c : raw) pass += std::to_string(c % 10);
      reg.SetPoint(tp::sim::DemoRegPoint(login, pass));
      tp::sim::TestCA::WriteFile(dir + "enrol", "login=" + login + "\npass=" + pass + "\n");
    }
    if (!install.empty()) {
      tp::InitGlobalVars(install, {}, true);
      const tp::TGlobalVars& g = tp::GlobalVars();
      tp::WriteIniString(g.SenderIni, "hosts", "host1", "127.0.0.1:" + https);
      tp::WriteIniString(g.SenderIni, "get_hosts", "host1", "127.0.0.1:" + http);
      tp::WriteIniString(g.SenderIni, "main", "DefaultHost1", "127.0.0.1:" + https);
      // The demo authority where an installation keeps the network's one
      // (no "CAFile": the desk trusts the installed authority alone).
      tp::sim::TestCA::WriteFile(g.UserDataPath + "Cert/ServerCA.pem", server.CA().CACertPem());
      if (tp::ReadIniString(g.SenderIni, "main", "CAFile", "") == server.CAFile())
        tp::platform::IniFile(g.SenderIni).DeleteKey("main", "CAFile");
    }
    // Written last: the ports file tells that everything above is in place.
    tp::sim::TestCA::WriteFile(dir + "ports", "https=" + https + "\nhttp=" + http + "\n");
    std::printf("gate-sim: https=%s http=%s\n", https.c_str(), http.c_str());
    std::fflush(stdout);

    std::size_t reported = point.Payments().size(), violations_reported = 0, cancels_reported = 0,
                balances_reported = 0;
    std::int64_t saved_next = point.NextServerId();
    const timespec tick{0, 200 * 1000 * 1000};
    while (sigtimedwait(&set, nullptr, &tick) < 0) {
      // Payments, shifts and the cash report's rows draw their server ids
      // from one counter; read before them, so that none is left unsaved.
      const std::int64_t next = point.NextServerId();
      const std::vector<tp::sim::PointServer::Payment> pays = point.Payments();
      if (next != saved_next) {
        SaveState(state_file, pays, point.ShiftIds(), next);
        saved_next = next;
      }
      for (; reported < pays.size(); ++reported) {
        const auto& p = pays[reported];
        std::printf("gate-sim: pays: id=%s receipt=%s server_id=%lld status=%d\n", p.id.c_str(), p.receipt.c_str(),
                    static_cast<long long>(p.server_id), p.status);
      }
      const std::vector<tp::sim::PointServer::CancelRequest> cancels = point.CancelRequests();
      for (; cancels_reported < cancels.size(); ++cancels_reported) {
        const auto& c = cancels[cancels_reported];
        const std::string asked = c.request.value("server_id", nlohmann::json("")).is_string()
                                      ? c.request.value("server_id", std::string())
                                      : std::string();
        if (c.repeat)
          std::printf("gate-sim: violation: cancel_pay of server id %s repeated, refused\n", asked.c_str());
        else
          std::printf("gate-sim: cancel_pay: server_id=%s status=105 new_server_id=%lld\n", asked.c_str(),
                      static_cast<long long>(c.new_server_id));
      }
      const std::vector<nlohmann::json> balances = point.BalanceRequests();
      for (; balances_reported < balances.size(); ++balances_reported)
        std::printf("gate-sim: balance: %s\n", balances[balances_reported].dump().c_str());
      // Requests that broke the protocol were answered with an error.
      const std::vector<std::string> violations = server.Violations();
      for (; violations_reported < violations.size(); ++violations_reported)
        std::printf("gate-sim: violation: %s\n", violations[violations_reported].c_str());
      std::fflush(stdout);
    }
    server.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gate-sim: %s\n", e.what());
    return 1;
  }
}
