# Headless OpenGL 4.1 core through EGL (Mesa's surfaceless platform).
find_library(KORV_EGL_LIBRARY NAMES EGL REQUIRED)
find_library(KORV_OPENGL_LIBRARY NAMES OpenGL GL REQUIRED)
find_path(KORV_EGL_INCLUDE EGL/egl.h REQUIRED)
find_path(KORV_GLCOREARB_INCLUDE GL/glcorearb.h REQUIRED)
target_include_directories(KorvServices PRIVATE ${KORV_EGL_INCLUDE} ${KORV_GLCOREARB_INCLUDE})
target_link_libraries(KorvServices PRIVATE ${KORV_EGL_LIBRARY} ${KORV_OPENGL_LIBRARY})
# Text through FreeType with the DejaVu fonts (fonts-dejavu-core).
find_package(Freetype REQUIRED)
target_link_libraries(KorvServices PRIVATE Freetype::Freetype)
