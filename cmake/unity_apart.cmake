# Sources of one target that cannot share a unity batch (see unity.cmake):
# tillpost_unity_apart(<folder of the target's CMakeLists.txt> <sources...>)
# keeps every two of the list apart; tillpost_unity_alone compiles a source
# on its own.

# <asm/termbits.h> against <termios.h>; the clock's and the paths' overrides.
tillpost_unity_apart(platform src/serial_baud.cpp src/serial_port.cpp src/pseudo_terminal.cpp)
tillpost_unity_apart(platform src/clock.cpp src/paths.cpp)

tillpost_unity_alone(foundation src/log.cpp)
tillpost_unity_apart(foundation src/db_file.cpp src/db_split.cpp)
tillpost_unity_apart(foundation src/json_writer.cpp src/log_mask.cpp src/money.cpp)
tillpost_unity_apart(foundation src/page_budget.cpp src/page_calls.cpp src/sqlite_db.cpp)
tillpost_unity_apart(foundation src/sqlite_connection.cpp src/sqlite_db.cpp src/sqlite_records.cpp)
tillpost_unity_apart(foundation tests/log_crypt_test.cpp tests/page_budget_test.cpp)
tillpost_unity_apart(foundation tests/page_bridge_test.cpp tests/log_test.cpp tests/page_sql_test.cpp
                     tests/page_budget_test.cpp tests/page_worker_test.cpp)
tillpost_unity_apart(foundation tests/page_worker_test.cpp tests/secrets_audit_test.cpp)
# "BenchDir", "kPayments" and the fill helpers of the benchmarks.
tillpost_unity_apart(foundation bench/db_split_bench.cpp bench/page_sql_bench.cpp bench/sqlite_bench.cpp)

tillpost_unity_apart(cashier/exchange src/connect.cpp src/host_processor.cpp src/https.cpp src/sql_script.cpp
                     src/tillupdate.cpp)
tillpost_unity_apart(cashier/exchange tests/connect_test.cpp tests/https_test.cpp)
tillpost_unity_apart(cashier/exchange tests/send_log_processor_test.cpp tests/tillupdate_test.cpp)
# "Rows": a type of their own against the fixtures' function.
foreach(own send_cash_test send_pays_test status_processor_test users_processor_test)
  foreach(fixture fee_processor_test host_processor_test send_log_processor_test services_proc_test tillupdate_test)
    tillpost_unity_apart(cashier/exchange tests/${own}.cpp tests/${fixture}.cpp)
  endforeach()
endforeach()

tillpost_unity_apart(cashier/operations src/cash_processor.cpp src/pay_card_processor.cpp)
tillpost_unity_apart(cashier/operations tests/cash_processor_test.cpp tests/money_storage_test.cpp)

tillpost_unity_apart(enroller src/firewall.cpp src/wizard.cpp)
tillpost_unity_apart(fiscal/alfa src/alfa_lowlevel.cpp src/alfa_protocol.cpp)
tillpost_unity_apart(fiscal/conformance src/comreg_fixture.cpp src/serialreg_fixture.cpp src/tallyhost_fixture.cpp)
tillpost_unity_apart(fiscal/server src/receipt_processor.cpp src/settings_form.cpp)
tillpost_unity_alone(simulators/gate src/gate_server.cpp src/test_ca.cpp)
tillpost_unity_apart(simulators/gate src/auth_daytime.cpp src/protocol_check.cpp)
tillpost_unity_apart(simulators/gate src/gate_catalogue.cpp src/gate_point.cpp)
tillpost_unity_apart(simulators/alfa tests/alfa_sim_line_test.cpp tests/alfa_wire_test.cpp)
# Linked by a fuzz target without the spreadsheet library it uses.
tillpost_unity_alone(cashier/ui/report src/report_export.cpp)

# "Pump", "StatusBytes" and the peak memory's helpers, "WaitReady".
tillpost_unity_apart(cashier/ui/web tests/browser/browser_test.cpp tests/browser/page_lines_test.cpp)
tillpost_unity_apart(cashier/ui/web tests/browser/page_call_bound_test.cpp tests/browser/page_work_bound_test.cpp)
tillpost_unity_apart(cashier/ui/web tests/browser/page_sql_budget_test.cpp tests/browser/umarsh_page_test.cpp)
