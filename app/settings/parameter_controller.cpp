#include "parameter_controller.h"

#include <syslog.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "number_reader.h"

namespace {

// The application's parameters in the order they are created.
const char* const k_ParameterNames[] = {
    "HStream",
    "WStream",
    "circle0x",
    "circle0y",
    "circle1x",
    "circle1y",
    "circle2x",
    "circle2y",
    "circle3x",
    "circle3y",
    "AOIcircle0x",
    "AOIcircle0y",
    "AOIcircle1x",
    "AOIcircle1y",
    "AOIcircle2x",
    "AOIcircle2y",
    "AOIcircle3x",
    "AOIcircle3y",
    "HRectM",
    "WRectM",
    "MinNumberOfPeopleForTrigger",
    "Sensitivity",
    "LandscapeModelFileName",
    "PortraitModelFileName",
    "LabelFileName",
    "LarodChipType",
    "ModelWidth",
    "ModelHeight",
    "MainLoopTime",
};

const char* const k_CircleNames[] = {"circle0x", "circle0y", "circle1x", "circle1y",
                                     "circle2x", "circle2y", "circle3x", "circle3y"};
const char* const k_AOICircleNames[] = {"AOIcircle0x", "AOIcircle0y", "AOIcircle1x", "AOIcircle1y",
                                        "AOIcircle2x", "AOIcircle2y", "AOIcircle3x", "AOIcircle3y"};

// Reads a base-10 integer the way the values were written: leading blanks,
// an optional sign, digits; the first other character ends it. Signed
// integers are stored as the unsigned text of their 32-bit pattern, so a
// number above INT32_MAX up to UINT32_MAX is that pattern and reads back as
// the negative value it was written from. Text without digits, or a number
// outside both 32-bit ranges, gives false.
bool parse_gint(const char* ip_Text, gint* op_Value, bool* op_OutOfRange) {
  int64_t a_Value = 0;
  number_fault a_Fault =
      read_integer(ip_Text, number_mode::k_Leading, INT32_MIN, UINT32_MAX, &a_Value);
  *op_OutOfRange = a_Fault == number_fault::k_OutOfRange;
  if (a_Fault != number_fault::k_None) return false;
  *op_Value = static_cast<gint>(static_cast<uint32_t>(a_Value));
  return true;
}

// Narrows a double to float; values beyond the float range become infinite.
gfloat narrow_to_float(gdouble i_Value) {
  if (std::isfinite(i_Value) && std::fabs(i_Value) > FLT_MAX) {
    return i_Value > 0 ? HUGE_VALF : -HUGE_VALF;
  }
  return static_cast<gfloat>(i_Value);
}

}  // namespace

parameter_controller::parameter_controller() : m_Parameter(nullptr) {}

void parameter_controller::init_controller(std::string s_AppName) {
  m_AppName = s_AppName;
  m_Parameter = ax_parameter_new(s_AppName.c_str(), NULL);
  if (m_Parameter == nullptr) {
    syslog(LOG_EMERG, "Error Initializng Parameter of %s", s_AppName.c_str());
  }
  for (const char* a_Name : k_ParameterNames) {
    add_parameter(a_Name);
  }
}

void parameter_controller::add_parameter(std::string s_ParamName) {
  GError* ap_Error = nullptr;
  if (ax_parameter_add(m_Parameter, s_ParamName.c_str(), "0", NULL, &ap_Error)) return;
  if (ap_Error == nullptr) return;
  if (ap_Error->code == AX_PARAMETER_PARAM_ADDED_ERROR) {
    // Normal on every start after the first: the stored value stays.
    g_error_free(ap_Error);
    return;
  }
  syslog(LOG_EMERG, "Failed %s", ap_Error->message);
  g_error_free(ap_Error);
  release_handle();
}

// After a failure released the handle, a write opens the store again, so
// that one failed save does not lose every later one.
void parameter_controller::reopen_if_released() {
  if (m_Parameter != nullptr || m_AppName.empty()) return;
  m_Parameter = ax_parameter_new(m_AppName.c_str(), NULL);
}

// Stores value texts in one durable replacement of the store: every value
// but the last is kept pending (do_sync FALSE) and the last writes them all
// at once, so that a crash leaves either all old or all new values. Each
// value is logged once the whole set is stored. A failure is logged with the
// name of the value it met, releases the handle (which drops what was
// pending) and gives false.
bool parameter_controller::write_texts(const std::vector<NamedText>& i_Values) {
  reopen_if_released();
  for (size_t i = 0; i < i_Values.size(); ++i) {
    GError* ap_Error = nullptr;
    gboolean a_Sync = i + 1 == i_Values.size();
    if (!ax_parameter_set(m_Parameter, i_Values[i].first.c_str(), i_Values[i].second.c_str(),
                          a_Sync, &ap_Error)) {
      syslog(LOG_EMERG, "Failed to save %s", i_Values[i].first.c_str());
      if (ap_Error != nullptr) g_error_free(ap_Error);
      release_handle();
      return false;
    }
  }
  for (const NamedText& a_Value : i_Values) {
    syslog(LOG_INFO, "%s saved with %s", a_Value.first.c_str(), a_Value.second.c_str());
  }
  return true;
}

std::string parameter_controller::guint_text(guint i_Value) {
  gchar* ap_Text = g_strdup_printf("%u", i_Value);
  std::string a_Text = ap_Text;
  g_free(ap_Text);
  return a_Text;
}

std::string parameter_controller::gfloat_text(gfloat f_Value) {
  // Fixed notation with six decimals and '.' whatever the locale.
  gchar a_Text[G_ASCII_DTOSTR_BUF_SIZE + 64];
  g_ascii_formatd(a_Text, sizeof a_Text, "%f", f_Value);
  return a_Text;
}

void parameter_controller::set_guint_parameter(std::string s_ParamName, guint i_NewValue) {
  write_texts({{s_ParamName, guint_text(i_NewValue)}});
}

void parameter_controller::set_gfloat_parameter(std::string s_ParamName, gfloat f_NewValue) {
  write_texts({{s_ParamName, gfloat_text(f_NewValue)}});
}

// Gets the stored text of one parameter; on failure logs `ip_FailFormat`
// with the name, releases the handle and gives false.
bool parameter_controller::read_text(const std::string& s_ParamName, const char* ip_FailFormat,
                                     std::string* op_Text) {
  gchar* ap_Text = nullptr;
  GError* ap_Error = nullptr;
  if (!ax_parameter_get(m_Parameter, s_ParamName.c_str(), &ap_Text, &ap_Error)) {
    syslog(LOG_EMERG, ip_FailFormat, s_ParamName.c_str());
    if (ap_Error != nullptr) g_error_free(ap_Error);
    g_free(ap_Text);
    release_handle();
    return false;
  }
  *op_Text = ap_Text != nullptr ? ap_Text : "";
  g_free(ap_Text);
  return true;
}

gint parameter_controller::get_gint_parameter(std::string s_ParamName) {
  std::string a_Text;
  if (!read_text(s_ParamName, "Failed load %s", &a_Text)) return 0;
  gint a_Value = 0;
  bool a_OutOfRange = false;
  if (!parse_gint(a_Text.c_str(), &a_Value, &a_OutOfRange)) {
    syslog(
        LOG_EMERG,
        a_OutOfRange ? "%s holds an integer out of range: \"%s\"" : "%s holds no integer: \"%s\"",
        s_ParamName.c_str(), a_Text.c_str());
    return 0;
  }
  return a_Value;
}

larodChip parameter_controller::get_larodchiptype_parameter(std::string s_ParamName) {
  return static_cast<larodChip>(get_gint_parameter(s_ParamName));
}

gfloat parameter_controller::get_gfloat_parameter(std::string s_ParamName) {
  std::string a_Text;
  if (!read_text(s_ParamName, "Failed to get %s", &a_Text)) return 0.0f;
  // strtod's syntax with '.' as the decimal point; no number reads as 0.
  return narrow_to_float(g_ascii_strtod(a_Text.c_str(), nullptr));
}

std::string parameter_controller::get_string_parameter(std::string s_ParamName) {
  std::string a_Text;
  if (!read_text(s_ParamName, "Failed to get %s", &a_Text)) return std::string();
  return a_Text;
}

CalibrationParams parameter_controller::load_calibration() {
  CalibrationParams CP_CalibrationParams = {};
  CP_CalibrationParams.i_HStream = get_gint_parameter("HStream");
  CP_CalibrationParams.i_WStream = get_gint_parameter("WStream");
  for (int i = 0; i < 8; ++i) {
    CP_CalibrationParams.i_Circle[i] = get_gint_parameter(k_CircleNames[i]);
  }
  for (int i = 0; i < 8; ++i) {
    CP_CalibrationParams.i_AOICircle[i] = get_gint_parameter(k_AOICircleNames[i]);
  }
  CP_CalibrationParams.f_HRectM = get_gfloat_parameter("HRectM");
  CP_CalibrationParams.f_WRectM = get_gfloat_parameter("WRectM");
  CP_CalibrationParams.i_MinNumberOfPeopleForTrigger =
      get_gint_parameter("MinNumberOfPeopleForTrigger");
  CP_CalibrationParams.f_Sensitivity = get_gfloat_parameter("Sensitivity");
  return CP_CalibrationParams;
}

// Writes the whole record as one durable replacement; FALSE (after a log
// line naming the value that failed) when the store did not take it, in
// which case no value of the record changed.
gboolean parameter_controller::save_calibration(CalibrationParams cp_CalibrationParams) {
  const CalibrationParams& c = cp_CalibrationParams;
  // Signed fields are written as the unsigned text of their 32-bit pattern.
  std::vector<NamedText> a_Values = {{"HStream", guint_text(static_cast<guint>(c.i_HStream))},
                                     {"WStream", guint_text(static_cast<guint>(c.i_WStream))}};
  for (int i = 0; i < 8; ++i) {
    a_Values.emplace_back(k_CircleNames[i], guint_text(static_cast<guint>(c.i_Circle[i])));
  }
  for (int i = 0; i < 8; ++i) {
    a_Values.emplace_back(k_AOICircleNames[i], guint_text(static_cast<guint>(c.i_AOICircle[i])));
  }
  a_Values.emplace_back("HRectM", gfloat_text(c.f_HRectM));
  a_Values.emplace_back("WRectM", gfloat_text(c.f_WRectM));
  a_Values.emplace_back("MinNumberOfPeopleForTrigger",
                        guint_text(static_cast<guint>(c.i_MinNumberOfPeopleForTrigger)));
  a_Values.emplace_back("Sensitivity", gfloat_text(c.f_Sensitivity));
  return write_texts(a_Values) ? TRUE : FALSE;
}

InitialParams parameter_controller::load_initial_params() {
  InitialParams I_InitialParams;
  I_InitialParams.s_LandscapeModelFileName = get_string_parameter("LandscapeModelFileName");
  I_InitialParams.s_PortraitModelFileName = get_string_parameter("PortraitModelFileName");
  I_InitialParams.s_LabelFileName = get_string_parameter("LabelFileName");
  I_InitialParams.l_LarodChipType = get_larodchiptype_parameter("LarodChipType");
  I_InitialParams.i_ModelWidth = static_cast<uint32_t>(get_gint_parameter("ModelWidth"));
  I_InitialParams.i_ModelHeight = static_cast<uint32_t>(get_gint_parameter("ModelHeight"));
  I_InitialParams.i_MainLoopTime = get_gint_parameter("MainLoopTime");
  return I_InitialParams;
}

void parameter_controller::release_handle() {
  if (m_Parameter != nullptr) {
    ax_parameter_free(m_Parameter);
    m_Parameter = nullptr;
  }
}
