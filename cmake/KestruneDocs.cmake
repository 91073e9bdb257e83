# Writes the kestrune(1) man page from `kestrune help` and the bash
# completion from `kestrune completion bash`:
#
#   cmake -DPROGRAM=kestrune -DOUTPUT_DIR=dir -DVERSION=x.y.z -P KestruneDocs.cmake
#
# The manual is plain text with its section titles in capitals at the left
# margin. Those become .SH titles, the "Usage:" lines also make up the
# SYNOPSIS, prose lines are filled as paragraphs and everything else (option
# tables, usage lines) keeps its layout.
cmake_minimum_required(VERSION 3.25)

function(run_program output)
  execute_process(COMMAND ${PROGRAM} ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} failed (${status}): ${errors}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# roff text: a backslash is written \e, a minus \- (a plain - may print as a
# hyphen, which breaks copied options), and a line may not start with a
# control character.
function(roff_escape output line)
  string(REPLACE "\\" "\\e" line "${line}")
  string(REPLACE "-" "\\-" line "${line}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" line "${line}")
  set(${output} "${line}" PARENT_SCOPE)
endfunction()

# Prose: at the margin or indented by four, with no column gaps, not a
# heading ("Options:") and not a usage or option line.
function(is_prose output line)
  set(prose FALSE)
  if(line MATCHES "^(    )?[^ -]" AND NOT line MATCHES "^ *[^ ].*  " AND NOT line MATCHES ":$"
     AND NOT line MATCHES "^Usage: ")
    set(prose TRUE)
  endif()
  set(${output} ${prose} PARENT_SCOPE)
endfunction()

run_program(manual help)
run_program(completion completion bash)
file(WRITE ${OUTPUT_DIR}/kestrune.bash "${completion}")

# CMake lists split at semicolons and group at brackets: both are stood in
# for while the text is cut into lines.
string(REPLACE ";" "<semicolon>" manual "${manual}")
string(REPLACE "[" "<open>" manual "${manual}")
string(REPLACE "]" "<close>" manual "${manual}")
string(REPLACE "\n" ";" lines "${manual}")

set(synopsis "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Usage: (.*)$")
    roff_escape(usage "${CMAKE_MATCH_1}")
    string(APPEND synopsis "${usage}\n")
  endif()
endforeach()

set(page ".TH KESTRUNE 1 \"\" \"kestrune ${VERSION}\" \"User Commands\"\n")
set(section "")
set(layout fill)
foreach(line IN LISTS lines)
  if(line MATCHES "^[A-Z]+\\([0-9]\\)$")
    continue()
  endif()
  if(line MATCHES "^[A-Z][A-Z ]*$")
    if(layout STREQUAL "kept")
      string(APPEND page ".fi\n")
      set(layout fill)
    endif()
    set(section "${line}")
    if(section STREQUAL "DESCRIPTION" AND NOT synopsis STREQUAL "")
      # Man pages put the synopsis before the description.
      string(APPEND page ".SH SYNOPSIS\n.nf\n${synopsis}.fi\n")
    endif()
    string(APPEND page ".SH ${line}\n")
    continue()
  endif()
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "")
    if(layout STREQUAL "kept")
      string(APPEND page "\n")
    endif()
    continue()
  endif()
  is_prose(prose "${line}")
  if(prose OR section STREQUAL "NAME")
    if(layout STREQUAL "kept")
      string(APPEND page ".fi\n")
      set(layout fill)
    endif()
    roff_escape(text "${stripped}")
    if(NOT section STREQUAL "NAME")
      string(APPEND page ".PP\n")
    endif()
    string(APPEND page "${text}\n")
  else()
    if(layout STREQUAL "fill")
      string(APPEND page ".nf\n")
      set(layout kept)
    endif()
    roff_escape(text "${line}")
    string(APPEND page "${text}\n")
  endif()
endforeach()
if(layout STREQUAL "kept")
  string(APPEND page ".fi\n")
endif()

string(REPLACE "<semicolon>" ";" page "${page}")
string(REPLACE "<open>" "[" page "${page}")
string(REPLACE "<close>" "]" page "${page}")
file(WRITE ${OUTPUT_DIR}/kestrune.1 "${page}")
