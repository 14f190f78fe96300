# Fails the page build with a clear message when the npm packages are missing.
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "The page's npm packages are not installed: run scripts/setup.sh (npm ci in web/) first.")
endif()
