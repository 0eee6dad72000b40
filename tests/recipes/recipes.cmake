# The recipes of docs/ARCHITECTURE.md, followed as written. A recipe's new
# files live in tests/recipes/<recipe>/; the lines it adds to existing files
# are added here, to copies of those files in the build tree, which fail the
# configure step when the place the recipe names is gone. A copy is compiled
# into a program of its own, in place of the library's object of that file,
# so the shipped programs and libraries stay as they are; the recipe tests
# run those programs.

# Reads a file of the source tree into a variable for lumora_recipe_edit.
function(lumora_recipe_read recipe_var recipe_source)
  file(READ ${PROJECT_SOURCE_DIR}/${recipe_source} content)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${recipe_source})
  set(${recipe_var} "${content}" PARENT_SCOPE)
endfunction()

# Puts the text BEFORE or AFTER the first place the variable holds the marker.
function(lumora_recipe_edit recipe_var recipe_where recipe_marker recipe_text)
  string(FIND "${${recipe_var}}" "${recipe_marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "A recipe of docs/ARCHITECTURE.md adds a line next to \"${recipe_marker}\", which is gone: "
                        "update the recipe and tests/recipes/recipes.cmake together.")
  endif()
  if(recipe_where STREQUAL "AFTER")
    string(LENGTH "${recipe_marker}" length)
    math(EXPR at "${at} + ${length}")
  endif()
  string(SUBSTRING "${${recipe_var}}" 0 ${at} head)
  string(SUBSTRING "${${recipe_var}}" ${at} -1 tail)
  set(${recipe_var} "${head}${recipe_text}${tail}" PARENT_SCOPE)
endfunction()

# Writes the text to a file of the build tree, touching it only when it changed.
function(lumora_recipe_write recipe_var recipe_out_file)
  file(WRITE ${recipe_out_file}.new "${${recipe_var}}")
  configure_file(${recipe_out_file}.new ${recipe_out_file} COPYONLY)
endfunction()

set(recipe_src ${CMAKE_CURRENT_SOURCE_DIR}/recipes)
set(recipe_out ${CMAKE_CURRENT_BINARY_DIR}/recipes)

# --- A new image format: farbfeld ---------------------------------------------
# Its facts record and codec (tests/recipes/format/), and one line (with its
# include) in each of the two lists of formats.
lumora_recipe_read(facts_list imaging/codecs/built_in_formats.cpp)
lumora_recipe_edit(facts_list AFTER "#include \"imaging/codecs/built_in_formats.h\"\n"
                   "#include \"tests/recipes/format/farbfeld_facts.h\"\n")
lumora_recipe_edit(facts_list BEFORE "  });\n  return formats;" "      FarbfeldFacts(),\n")
lumora_recipe_write(facts_list ${recipe_out}/format/built_in_formats.cpp)
lumora_recipe_read(codec_list imaging/codecs/register_formats.cpp)
lumora_recipe_edit(codec_list AFTER "#include \"imaging/codecs/register_formats.h\"\n"
                   "#include \"tests/recipes/format/farbfeld_codec.h\"\n")
lumora_recipe_edit(codec_list BEFORE "  });\n  SyncGifRecord();" "      FarbfeldCodec(),\n")
lumora_recipe_write(codec_list ${recipe_out}/format/register_formats.cpp)

# The facts alone (lumorafind links no codec) and the codec with its list.
add_library(recipe_format_facts OBJECT ${recipe_out}/format/built_in_formats.cpp)
target_link_libraries(recipe_format_facts PUBLIC lumora_imaging_codecs)
add_library(recipe_format_codec OBJECT ${recipe_out}/format/register_formats.cpp ${recipe_src}/format/farbfeld_codec.cpp)
target_link_libraries(recipe_format_codec PUBLIC lumora_imaging_codecs)

# The programs the recipe reaches, built from their own sources.
set(format_programs ${recipe_out}/format/programs)
add_executable(recipe_catalogue_writer ${PROJECT_SOURCE_DIR}/tools/catalogue_writer.cpp)
target_link_libraries(recipe_catalogue_writer PRIVATE recipe_format_facts recipe_format_codec
                      lumora_catalogue SQLite::SQLite3)
target_compile_definitions(recipe_catalogue_writer PRIVATE LUMORA_WRITER_SQLITE_TWIN)
set_target_properties(recipe_catalogue_writer PROPERTIES OUTPUT_NAME catalogue-writer)
add_executable(recipe_lumorafind ${PROJECT_SOURCE_DIR}/search-engine/main.cpp)
target_link_libraries(recipe_lumorafind PRIVATE recipe_format_facts lumora_search_engine_pages)
target_link_options(recipe_lumorafind PRIVATE -Wl,--as-needed)
set_target_properties(recipe_lumorafind PROPERTIES OUTPUT_NAME lumorafind)
add_executable(recipe_lumorafind_thumbnails ${PROJECT_SOURCE_DIR}/search-engine/thumbnail_helper_main.cpp
                                            ${PROJECT_SOURCE_DIR}/search-engine/no_video.cpp)
target_link_libraries(recipe_lumorafind_thumbnails PRIVATE recipe_format_facts recipe_format_codec
                      lumora_search_engine_pages)
target_link_options(recipe_lumorafind_thumbnails PRIVATE -Wl,--as-needed)
set_target_properties(recipe_lumorafind_thumbnails PROPERTIES OUTPUT_NAME lumorafind-thumbnails)
set_target_properties(recipe_catalogue_writer recipe_lumorafind recipe_lumorafind_thumbnails
                      PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${format_programs})

lumora_test_program(test_recipe_format SOURCES ${recipe_src}/format/format_recipe_test.cpp
                   LIBS lumora_search_engine_pages)
target_compile_definitions(test_recipe_format PRIVATE LUMORA_RECIPE_PROGRAMS="${format_programs}")
add_dependencies(test_recipe_format recipe_catalogue_writer recipe_lumorafind recipe_lumorafind_thumbnails)

# --- A new SQL function: SIGN -------------------------------------------------
# Its type rule and evaluator (tests/recipes/sql/), its code at the end of
# exp_token.h's list, and its row in the function table. The recipe's code is
# the last one's plus one; SIGN takes 127, the last a row may have, so that
# the functions added for real never meet it.
lumora_recipe_read(token_list engine/expressions/exp_token.h)
lumora_recipe_edit(token_list BEFORE "  // A new function's code goes above this line" "  fnSign = 127,\n")
lumora_recipe_write(token_list ${recipe_out}/sql/include/engine/expressions/exp_token.h)
lumora_recipe_read(function_table engine/expressions/function_table.cpp)
lumora_recipe_edit(function_table AFTER "#include \"engine/expressions/function_table.h\"\n"
                   "#include \"tests/recipes/sql/sign_function.h\"\n")
lumora_recipe_edit(function_table BEFORE "        // New scalar functions:"
                   "        Own(\"SIGN\", fnSign, F::one, SignTypeRule, SignValue),\n")
lumora_recipe_write(function_table ${recipe_out}/sql/function_table.cpp)
lumora_test_program(test_recipe_sql_function
                   SOURCES ${recipe_src}/sql/sql_function_recipe_test.cpp ${recipe_src}/sql/sign_function.cpp
                           ${recipe_out}/sql/function_table.cpp
                   LIBS lumora_engine_sql)
# The edited token list before the tree's own.
target_include_directories(test_recipe_sql_function BEFORE PRIVATE ${recipe_out}/sql/include)

# --- A new page tag: %HITS_PER_PAGE% -----------------------------------------
# A value the page data lacks: the tag in the built-in hits page, its value
# in the tag handler, a TPageData field, filled where the request's values
# are put in. The header changes, so the search engine's library is compiled
# again from copies of its sources with the four files edited.
file(GLOB page_tag_sources RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/search-engine/*.cpp ${PROJECT_SOURCE_DIR}/search-engine/*.h)
set(page_tag_root ${recipe_out}/page_tag)
set(page_tag_library_sources)
foreach(source ${page_tag_sources})
  lumora_recipe_read(page_source ${source})
  if(source STREQUAL "search-engine/page_templates.cpp")
    lumora_recipe_edit(page_source AFTER "%NAVIGATION%\n" "<P>%HITS_PER_PAGE% per page</P>\n")
  elseif(source STREQUAL "search-engine/page_tags.cpp")
    lumora_recipe_edit(page_source BEFORE "  } else if (!searchPage && tag == \"IMAGE_HITS\") {"
                       "  } else if (!searchPage && tag == \"HITS_PER_PAGE\") {\n    output += web::EscapeHtml(std::to_string(data_.PageSize));\n")
  elseif(source STREQUAL "search-engine/page_tags.h")
    lumora_recipe_edit(page_source AFTER "  std::int64_t CurrentPos = 0;\n" "  // The search's rows per page.\n  std::int64_t PageSize = 0;\n")
  elseif(source STREQUAL "search-engine/search_module.cpp")
    lumora_recipe_edit(page_source AFTER "  data_.CurrentPos = request.CurrentPos;\n" "  data_.PageSize = request.PageSize;\n")
  endif()
  lumora_recipe_write(page_source ${page_tag_root}/${source})
  if(source MATCHES "\\.cpp$" AND NOT source MATCHES
     "/(main|page_templates_main|thumbnail_helper_main|no_video|colour_library_on_demand|openmp_on_demand|icu_handover)\\.cpp$")
    list(APPEND page_tag_library_sources ${page_tag_root}/${source})
  endif()
endforeach()
add_library(recipe_page_tag_pages STATIC ${page_tag_library_sources})
target_include_directories(recipe_page_tag_pages BEFORE PUBLIC ${page_tag_root})
target_link_libraries(recipe_page_tag_pages PUBLIC lumora_catalogue lumora_platform_web)
lumora_test_program(test_recipe_page_tag SOURCES ${recipe_src}/page_tag/page_tag_recipe_test.cpp
                   LIBS recipe_page_tag_pages lumora_catalogue)
if(TARGET catalogue_writer)
  add_dependencies(test_recipe_page_tag catalogue_writer)
endif()

# --- A new setting: ShowFileSize ----------------------------------------------
# Its field, its key read by both programs and written by the tool. The
# settings code is compiled from the edited copies into the test alone.
lumora_recipe_read(settings_header catalogue/settings_file.h)
lumora_recipe_edit(settings_header AFTER "  bool ShowFileDate = false;\n" "  bool ShowFileSize = false;\n")
lumora_recipe_write(settings_header ${recipe_out}/setting/catalogue/settings_file.h)
lumora_recipe_read(settings_code catalogue/settings_file.cpp)
lumora_recipe_edit(settings_code AFTER "  s.ShowFileDate = read.Boolean(\"ShowFileDate\", false);\n"
                   "  s.ShowFileSize = read.Boolean(\"ShowFileSize\", false);\n")
lumora_recipe_edit(settings_code AFTER "  boolean(\"ShowFileDate\", s.ShowFileDate);\n"
                   "  boolean(\"ShowFileSize\", s.ShowFileSize);\n")
lumora_recipe_write(settings_code ${recipe_out}/setting/catalogue/settings_file.cpp)
lumora_test_program(test_recipe_setting SOURCES ${recipe_src}/setting/setting_recipe_test.cpp
                   ${recipe_out}/setting/catalogue/settings_file.cpp LIBS lumora_catalogue)
target_include_directories(test_recipe_setting BEFORE PRIVATE ${recipe_out}/setting)
