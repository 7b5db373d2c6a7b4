// The application's access to the platform parameter store: its 29
// parameters, typed reads and writes by name, and the loading and saving of
// the calibration and start-up records. Failures are logged; the store
// handle is released on each one and opened again by the next write.
// save_calibration stores its record whole or not at all and says which.
#pragma once

#include <axsdk/axparameter.h>
#include <glib.h>

#include <string>
#include <utility>
#include <vector>

#include "calibration_params.h"
#include "initial_params.h"

class parameter_controller {
 public:
  parameter_controller();

  void init_controller(std::string s_AppName);
  void add_parameter(std::string s_ParamName);

  void set_guint_parameter(std::string s_ParamName, guint i_NewValue);
  void set_gfloat_parameter(std::string s_ParamName, gfloat f_NewValue);
  gint get_gint_parameter(std::string s_ParamName);
  gfloat get_gfloat_parameter(std::string s_ParamName);
  std::string get_string_parameter(std::string s_ParamName);
  larodChip get_larodchiptype_parameter(std::string s_ParamName);

  CalibrationParams load_calibration();
  gboolean save_calibration(CalibrationParams cp_CalibrationParams);
  InitialParams load_initial_params();

 private:
  typedef std::pair<std::string, std::string> NamedText;  // parameter name, value text

  void release_handle();
  void reopen_if_released();
  bool write_texts(const std::vector<NamedText>& i_Values);
  static std::string guint_text(guint i_Value);
  static std::string gfloat_text(gfloat f_Value);
  bool read_text(const std::string& s_ParamName, const char* ip_FailFormat, std::string* op_Text);

  AXParameter* m_Parameter;
  std::string m_AppName;  // the group opened by init_controller, for opening it again
};
