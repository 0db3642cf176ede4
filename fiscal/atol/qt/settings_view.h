#pragma once
// The Qt window of the Comreg settings dialog over TFiscalSettingsForm.
#include <memory>

class QDialog;

namespace tp::atol {

class TATOL_OLE_10_Fiscal;
class TFiscalSettingsForm;

// Builds the dialog (not shown) over the form, which it does not own.
std::unique_ptr<QDialog> MakeSettingsView(TFiscalSettingsForm& Form);
// Runs the dialog modally when the host has a widget application; false otherwise.
bool ShowSettingsView(TATOL_OLE_10_Fiscal& Fiscal);

}  // namespace tp::atol
