# Compiles the program's help into compiled HTML help files with chmcmd (Free Pascal's CHM compiler):
#   KoaDiscTwin.chm    the main help, from main/ (start page index.htm)
#   KoaDiscTwinTS.chm  the troubleshooting help: one page fixhelp/eCODE.htm per block of
#                      troubleshooting/topics.txt, each also reachable by the context number CODE
# and writes the protected-content page as a plain HTML page for the browser.
# Run as: cmake -DSRC=<resources/help> -DOUT=<folder of the program> -DWORK=<scratch folder>
#               -DCHMCMD=<chmcmd> -P make_help.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SRC OUT WORK CHMCMD)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_help.cmake: ${var} is not set")
  endif()
endforeach()

set(page_head "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n")

# The text between <title> and </title> of an HTML file.
function(page_title file out)
  file(READ "${file}" html)
  string(REGEX MATCH "<title>([^<]*)</title>" _ "${html}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Escapes &, < and > for HTML text.
function(html_text text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Runs chmcmd on project ${dir}/${name}.hhp and moves the result to OUT, failing the build when it
# writes nothing.
function(compile_chm dir name)
  file(REMOVE "${dir}/${name}.chm")
  execute_process(COMMAND "${CHMCMD}" --no-html-scan "${name}.hhp" WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${dir}/${name}.chm")
    message(FATAL_ERROR "chmcmd could not compile ${name}.hhp:\n${log}")
  endif()
  file(COPY_FILE "${dir}/${name}.chm" "${OUT}/${name}.chm" ONLY_IF_DIFFERENT)
endfunction()

# A project file: options, then the files.
function(write_hhp file name title default files extra)
  set(text "[OPTIONS]\nCompatibility=1.1 or later\nCompiled file=${name}.chm\nContents file=${name}.hhc\n")
  string(APPEND text "Default topic=${default}\nDisplay compile progress=No\nLanguage=0x409 English (United States)\n")
  string(APPEND text "Title=${title}\n\n[FILES]\n")
  foreach(f IN LISTS files)
    string(APPEND text "${f}\n")
  endforeach()
  string(APPEND text "${extra}")
  file(WRITE "${file}" "${text}")
endfunction()

# A table of contents: one entry per file, named by its title.
function(write_hhc file dir files)
  set(text "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\n<html><body>\n<ul>\n")
  foreach(f IN LISTS files)
    page_title("${dir}/${f}" title)
    string(APPEND text "<li><object type=\"text/sitemap\"><param name=\"Name\" value=\"${title}\">")
    string(APPEND text "<param name=\"Local\" value=\"${f}\"></object>\n")
  endforeach()
  string(APPEND text "</ul>\n</body></html>\n")
  file(WRITE "${file}" "${text}")
endfunction()

file(MAKE_DIRECTORY "${OUT}")

# The main help.
set(main "${WORK}/main")
file(REMOVE_RECURSE "${main}")
file(COPY "${SRC}/main/" DESTINATION "${main}")
file(GLOB_RECURSE pages RELATIVE "${main}" "${main}/*.htm")
list(SORT pages)
list(REMOVE_ITEM pages index.htm)
list(PREPEND pages index.htm)
write_hhc("${main}/KoaDiscTwin.hhc" "${main}" "${pages}")
write_hhp("${main}/KoaDiscTwin.hhp" KoaDiscTwin "KOA Disc Twin Help" index.htm "${pages}" "")
compile_chm("${main}" KoaDiscTwin)

# The protected-content page, opened in the browser by the protected-content notice.
file(MAKE_DIRECTORY "${OUT}/help")
file(COPY_FILE "${SRC}/main/TwinDisc/protected.htm" "${OUT}/help/protected.html" ONLY_IF_DIFFERENT)

# The troubleshooting help.
set(ts "${WORK}/troubleshooting")
file(REMOVE_RECURSE "${ts}")
file(MAKE_DIRECTORY "${ts}/fixhelp")
# Lines as a list: a semicolon of the text is held as "@SEMICOLON@" until the page is written.
file(READ "${SRC}/troubleshooting/topics.txt" content)
string(REPLACE ";" "@SEMICOLON@" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(codes "")
set(code "")
set(index_items "")
macro(flush_topic)
  if(NOT code STREQUAL "")
    html_text("${heading}" heading_html)
    string(REPLACE "@SEMICOLON@" ";" body "${body}")
    file(WRITE "${ts}/fixhelp/e${code}.htm"
         "${page_head}<title>${heading_html}</title>\n</head>\n<body>\n<h1>${heading_html}</h1>\n"
         "<p><i>Disc writer error ${code}</i></p>\n${body}"
         "<p><a href=\"../index.htm\">All disc writer messages</a></p>\n</body>\n</html>\n")
    string(APPEND index_items "<li><a href=\"fixhelp/e${code}.htm\">${heading_html}</a> (${code})</li>\n")
    list(APPEND codes ${code})
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^#")
    continue()
  elseif(line MATCHES "^== *([0-9]+) *\\| *(.*)$")
    flush_topic()
    set(code "${CMAKE_MATCH_1}")
    set(heading "${CMAKE_MATCH_2}")
    set(body "")
  elseif(NOT code STREQUAL "")
    string(APPEND body "${line}\n")
  endif()
endforeach()
flush_topic()
file(WRITE "${ts}/index.htm"
     "${page_head}<title>Disc writer messages</title>\n</head>\n<body>\n<h1>Disc writer messages</h1>\n"
     "<p>Each message the disc writer can give, with what causes it and what to do.</p>\n<ul>\n${index_items}</ul>\n"
     "</body>\n</html>\n")
set(ts_pages index.htm)
set(alias "\n[ALIAS]\n")
set(map "\n[MAP]\n")
foreach(c IN LISTS codes)
  list(APPEND ts_pages "fixhelp/e${c}.htm")
  string(APPEND alias "IDH_E${c}=fixhelp/e${c}.htm\n")
  string(APPEND map "#define IDH_E${c} ${c}\n")
endforeach()
write_hhc("${ts}/KoaDiscTwinTS.hhc" "${ts}" "${ts_pages}")
write_hhp("${ts}/KoaDiscTwinTS.hhp" KoaDiscTwinTS "KOA Disc Twin Troubleshooting" index.htm "${ts_pages}" "${alias}${map}")
compile_chm("${ts}" KoaDiscTwinTS)
