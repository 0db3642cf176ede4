#pragma once
// The Qt window of the Serialreg settings dialog over TFiscalSettingsForm.
#include <memory>

class QDialog;

namespace tp::alfa {

class TAlphaProject_Fiscal;
class TFiscalSettingsForm;

// Builds the dialog (not shown) over the form, which it does not own.
std::unique_ptr<QDialog> MakeSettingsView(TFiscalSettingsForm& Form);
// Runs the dialog modally when the host has a widget application; false otherwise.
bool ShowSettingsView(TAlphaProject_Fiscal& Fiscal);

}  // namespace tp::alfa
