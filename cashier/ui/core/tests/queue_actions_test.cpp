/*
 * Tests how DellCurrentPay and ClearPays decide what leaves a TPaymentQueue, with RecordingUI
 * replaying scripted button answers and keeping each message box shown. Rows are built by Add, and
 * Ids reads the queue back as one string of ids in order.
 */
#include "ui_core/queue_actions.h"

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "ui_fixture.h"

namespace tp {
namespace {

using nlohmann::json;

class QueueActionsTest : public test::DBTest {
 protected:
  // Service 101 and empty JSON objects are the defaults. The params and receipt are stored as
  // dumped text, which is where dependent pays and delete bans are read from.
  void Add(const std::string& id, std::int64_t service = 101, const json& params = json::object(),
           const json& receipt = json::object()) {
    TQueuePay p;
    p.id = id;
    p.receipt = "R" + id;
    p.service_id = service;
    p.params_json = params.dump();
    p.receipt_json = receipt.dump();
    queue.Append(p);
  }
  // Ids joins the ids in queue order, so "abcd" shows four rows in place.
  std::string Ids() const {
    std::string s;
    for (std::size_t i = 0; i < queue.Size(); ++i) s += queue.Row(i).id;
    return s;
  }
  TCashierGlobalVar cashier;
  test::RecordingUI ui;
  // Declared after cashier because members are built in declaration order and the queue binds to
  // cashier.
  TPaymentQueue queue{cashier};
};

TEST_F(QueueActionsTest, DeleteAsksAndTakesTheDependentPays) {
  Add("a");
  Add("b", 101, {{"acc_param", {{"depend_pays", json::array({{{"pay_id", "D"}}, {{"pay_id", "x"}}})}}}});
  Add("c");
  Add("d");
  // A No on the first question leaves every row in place.
  ui.answers = {kIdNo};
  EXPECT_FALSE(DellCurrentPay(queue, 1));
  EXPECT_EQ(Ids(), "abcd");
  // Deleting "b" asks twice: once to confirm, once about its two dependent pays. It leaves "ac".
  ui.answers = {kIdYes, kIdYes};
  EXPECT_TRUE(DellCurrentPay(queue, 1));
  EXPECT_EQ(Ids(), "ac");
  EXPECT_EQ(ui.boxes.back().text, "Вместе с этим платежем будут удалены 2 зависимых платежа.\r\nПродолжить?");
  EXPECT_FALSE(DellCurrentPay(queue, 5));
}

TEST_F(QueueActionsTest, RowsThatMayNotGoStay) {
  Add("a");
  Add("t", 10103);
  Add("n", 101, json::object(), {{"delete_denied", true}, {"delete_denied_msg", " Оплачено "}});
  ui.answers = {kIdYes};
  EXPECT_FALSE(DellCurrentPay(queue, 1));
  EXPECT_EQ(ui.boxes.back().text, "Удаление данного платежа запрещено, транспортная карта пополнена!");
  ui.answers = {kIdYes};
  EXPECT_FALSE(DellCurrentPay(queue, 2));
  EXPECT_EQ(ui.boxes.back().text, "Удаление данного платежа запрещено!\r\nОплачено");
  // One row that may not go blocks the whole clear.
  EXPECT_FALSE(ClearPays(queue));
  EXPECT_EQ(Ids(), "atn");
  queue.Delete(1);
  EXPECT_FALSE(ClearPays(queue));
  EXPECT_EQ(ui.boxes.back().text,
            "Очистка очереди платежей не возможна!\r\nВ очереди имеются платежи которые нельзя удалить!\r\nОплачено");
  queue.Delete(1);
  ui.answers = {kIdYes};
  EXPECT_TRUE(ClearPays(queue));
  EXPECT_TRUE(queue.Empty());
}

// Page values of another type than text neither throw nor lose their meaning.
TEST_F(QueueActionsTest, PageValuesOfAnyType) {
  Add("1");
  Add("2", 101, {{"acc_param", {{"depend_pays", json::array({{{"pay_id", 1}}, {{"pay_id", nullptr}}})}}}});
  Add("3", 101, json::object(), {{"delete_denied", true}, {"delete_denied_msg", nullptr}});
  ui.answers = {kIdYes};
  bool removed = true;
  EXPECT_NO_THROW(removed = DellCurrentPay(queue, 2));
  EXPECT_FALSE(removed);
  EXPECT_EQ(ui.boxes.back().text, "Удаление данного платежа запрещено!");
  EXPECT_NO_THROW(removed = ClearPays(queue));
  EXPECT_FALSE(removed);
  // The numeric pay_id 1 still names row "1", so deleting "2" takes it as well.
  ui.answers = {kIdYes, kIdYes};
  EXPECT_NO_THROW(removed = DellCurrentPay(queue, 1));
  EXPECT_TRUE(removed);
  EXPECT_EQ(Ids(), "3");
}

}  // namespace
}  // namespace tp
