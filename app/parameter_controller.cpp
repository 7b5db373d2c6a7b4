#include "parameter_controller.h"

#include <syslog.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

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
  const char* a_Pos = ip_Text;
  // The C locale's white space; g_ascii_isspace leaves out the vertical tab.
  while (g_ascii_isspace(*a_Pos) || *a_Pos == '\v') ++a_Pos;
  bool a_Negative = false;
  if (*a_Pos == '+' || *a_Pos == '-') {
    a_Negative = *a_Pos == '-';
    ++a_Pos;
  }
  if (!g_ascii_isdigit(*a_Pos)) {
    *op_OutOfRange = false;
    return false;
  }
  uint64_t a_Magnitude = 0;
  const uint64_t a_Limit = uint64_t{1} << 33;  // beyond every value accepted below
  for (; g_ascii_isdigit(*a_Pos); ++a_Pos) {
    if (a_Magnitude < a_Limit) a_Magnitude = a_Magnitude * 10 + static_cast<uint64_t>(*a_Pos - '0');
  }
  if (a_Negative && a_Magnitude <= uint64_t{1} << 31) {
    *op_Value = static_cast<gint>(-static_cast<int64_t>(a_Magnitude));
    return true;
  }
  if (!a_Negative && a_Magnitude <= UINT32_MAX) {
    *op_Value = static_cast<gint>(static_cast<uint32_t>(a_Magnitude));
    return true;
  }
  *op_OutOfRange = true;
  return false;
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

// Stores one value text durably; a failed write is logged and releases the
// handle.
void parameter_controller::write_text(const std::string& s_ParamName, const char* ip_Text) {
  GError* ap_Error = nullptr;
  if (ax_parameter_set(m_Parameter, s_ParamName.c_str(), ip_Text, TRUE, &ap_Error)) {
    syslog(LOG_INFO, "%s saved with %s", s_ParamName.c_str(), ip_Text);
  } else {
    syslog(LOG_EMERG, "Failed to save %s", s_ParamName.c_str());
    if (ap_Error != nullptr) g_error_free(ap_Error);
    release_handle();
  }
}

void parameter_controller::set_guint_parameter(std::string s_ParamName, guint i_NewValue) {
  gchar* ap_Text = g_strdup_printf("%u", i_NewValue);
  write_text(s_ParamName, ap_Text);
  g_free(ap_Text);
}

void parameter_controller::set_gfloat_parameter(std::string s_ParamName, gfloat f_NewValue) {
  // Fixed notation with six decimals and '.' whatever the locale.
  gchar a_Text[G_ASCII_DTOSTR_BUF_SIZE + 64];
  g_ascii_formatd(a_Text, sizeof a_Text, "%f", f_NewValue);
  write_text(s_ParamName, a_Text);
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

gboolean parameter_controller::save_calibration(CalibrationParams cp_CalibrationParams) {
  // Signed fields are written as the unsigned text of their 32-bit pattern.
  set_guint_parameter("HStream", static_cast<guint>(cp_CalibrationParams.i_HStream));
  set_guint_parameter("WStream", static_cast<guint>(cp_CalibrationParams.i_WStream));
  for (int i = 0; i < 8; ++i) {
    set_guint_parameter(k_CircleNames[i], static_cast<guint>(cp_CalibrationParams.i_Circle[i]));
  }
  for (int i = 0; i < 8; ++i) {
    set_guint_parameter(k_AOICircleNames[i],
                        static_cast<guint>(cp_CalibrationParams.i_AOICircle[i]));
  }
  set_gfloat_parameter("HRectM", cp_CalibrationParams.f_HRectM);
  set_gfloat_parameter("WRectM", cp_CalibrationParams.f_WRectM);
  set_guint_parameter("MinNumberOfPeopleForTrigger",
                      static_cast<guint>(cp_CalibrationParams.i_MinNumberOfPeopleForTrigger));
  set_gfloat_parameter("Sensitivity", cp_CalibrationParams.f_Sensitivity);
  return TRUE;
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
