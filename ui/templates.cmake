# What the program finds beside itself at run time, made in the build
# folder: glade/*.gte enciphered from ui/*.ui, glade/*.png rendered from
# ui/icons/*.svg, and the toolkit resource file z7.rc.  Nobody edits an
# enciphered template by hand: change the .ui and rebuild.

find_program(Z7_RSVG_CONVERT rsvg-convert REQUIRED)

set(z7_ui_dir ${PROJECT_SOURCE_DIR}/ui)
set(z7_glade_dir ${CMAKE_BINARY_DIR}/glade)
file(MAKE_DIRECTORY ${z7_glade_dir})
set(z7_runtime_outputs "")

file(GLOB z7_templates CONFIGURE_DEPENDS ${z7_ui_dir}/*.ui)
foreach(ui ${z7_templates})
  get_filename_component(name ${ui} NAME_WE)
  set(gte ${z7_glade_dir}/${name}.gte)
  add_custom_command(OUTPUT ${gte}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:z7-tmplcrypt> -DIN=${ui} -DOUT=${gte}
            -P ${z7_ui_dir}/encrypt.cmake
    DEPENDS ${ui} z7-tmplcrypt ${z7_ui_dir}/encrypt.cmake
    COMMENT "Enciphering window template ${name}.gte" VERBATIM)
  list(APPEND z7_runtime_outputs ${gte})
endforeach()

# Each icon is drawn at the size its SVG declares.
file(GLOB z7_icons CONFIGURE_DEPENDS ${z7_ui_dir}/icons/*.svg)
foreach(svg ${z7_icons})
  get_filename_component(name ${svg} NAME_WE)
  set(png ${z7_glade_dir}/${name}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${Z7_RSVG_CONVERT} --format=png --output=${png} ${svg}
    DEPENDS ${svg}
    COMMENT "Rendering icon ${name}.png" VERBATIM)
  list(APPEND z7_runtime_outputs ${png})
endforeach()

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/z7.rc
  COMMAND ${CMAKE_COMMAND} -E copy ${z7_ui_dir}/z7.rc ${CMAKE_BINARY_DIR}/z7.rc
  DEPENDS ${z7_ui_dir}/z7.rc VERBATIM)
list(APPEND z7_runtime_outputs ${CMAKE_BINARY_DIR}/z7.rc)

add_custom_target(z7_runtime_files ALL DEPENDS ${z7_runtime_outputs})
