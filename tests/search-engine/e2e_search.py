#!/usr/bin/python3
"""End to end: lighttpd on 127.0.0.1 runs lumorafind as CGI over a catalogue
of generated pictures; headless Chromium picks keywords, submits, follows
Next, runs text searches with and without Match Case and checks that every
thumbnail loads; eight parallel requests for one missing thumbnail leave one
valid JPEG.  Usage: e2e_search.py BUILD_DIR SOURCE_DIR"""
import concurrent.futures
import os
import re
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

build, source = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(source, "tools"))
import search_site  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def images_loaded(driver):
    images = driver.find_elements(By.CSS_SELECTOR, "img.thumbnail")
    widths = [driver.execute_script("return arguments[0].complete ? arguments[0].naturalWidth : -1", i)
              for i in images]
    return len(images), [w for w in widths if not w or w <= 0]


def hits_text(driver):
    return " ".join(driver.find_element(By.TAG_NAME, "b").text.split())


def main():
    with tempfile.TemporaryDirectory(prefix="lumora_e2e_") as root:
        site = search_site.build_site(build, root, pictures=36)
        server = search_site.start_lighttpd(site)
        driver = None
        try:
            url, port = site["url"], site["port"]
            for hidden in ("/cgi-bin/lumorafind.ini", site["db"] + "/KRV_File.DAT", "/private/db/KRV_File.DAT"):
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, hidden))
                    raise AssertionError("served: " + hidden)
                except urllib.error.HTTPError as e:
                    check(e.code in (403, 404), "unexpected status %d for %s" % (e.code, hidden))

            options = webdriver.ChromeOptions()
            options.binary_location = "/usr/bin/chromium"
            for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
                options.add_argument(a)
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
            driver.set_page_load_timeout(30)

            # Keyword search: any of "red" and "sunset", 10 per page.
            driver.get(url)
            keywords = Select(driver.find_element(By.CSS_SELECTOR, "select[name=Keywords]"))
            keywords.select_by_visible_text("red")
            keywords.select_by_visible_text("sunset")
            driver.find_element(By.CSS_SELECTOR, "input[name=searchtype][value=anyselect]").click()
            Select(driver.find_element(By.NAME, "maxhits")).select_by_visible_text("10")
            driver.find_element(By.NAME, "submit").click()
            text = hits_text(driver)
            check("Your search returned 11 hits. Displaying images 1 to 10." in text, text)
            count, broken = images_loaded(driver)
            check(count == 10 and not broken, "thumbnails: %d shown, broken %r" % (count, broken))
            driver.find_element(By.PARTIAL_LINK_TEXT, "Next 10 Hits").click()
            text = hits_text(driver)
            check("Displaying images 11 to 11." in text, text)
            count, broken = images_loaded(driver)
            check(count == 1 and not broken, "page 2 thumbnails: %d, broken %r" % (count, broken))
            check(driver.find_elements(By.PARTIAL_LINK_TEXT, "Previous 10 Hits"), "no Previous link")

            # Text search, with and without Match Case.
            def text_search(words, match_case):
                driver.get(url + "?mode=description")
                driver.find_element(By.NAME, "searchtext").send_keys(words)
                if match_case:
                    driver.find_element(By.NAME, "matchcase").click()
                driver.find_element(By.NAME, "submit").click()
                return hits_text(driver)

            text = text_search("SUNSET", False)
            check("Your search returned 6 hits." in text, text)
            check(not images_loaded(driver)[1], "broken thumbnails in the text search")
            text = text_search("SUNSET", True)
            check("Your search failed to return any hits." in text, text)
            text = text_search("sunset", True)
            check("Your search returned 6 hits." in text, text)
            driver.quit()
            driver = None

            # Eight requests at once for a hit whose thumbnail is missing.
            name = site["names"][7]
            stem = name[:-4]
            thumb = os.path.join(site["pics"], stem + "_thb.jpg")
            if os.path.exists(thumb):
                os.remove(thumb)
            query = urllib.parse.urlencode({"postaction": "searchdescription", "searchtext": stem,
                                            "searchfield": "Filename", "matchcase": "TRUE"})

            def fetch(_):
                with urllib.request.urlopen(url + "?" + query, timeout=30) as r:
                    return r.read().decode("latin-1")

            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                pages = list(pool.map(fetch, range(8)))
            for page in pages:
                check("Your search returned 1 hits." in page, page[-800:])
            with Image.open(thumb) as image:
                check(image.format == "JPEG", "not a JPEG: %s" % image.format)
                image.load()
                check(max(image.size) <= 120 and min(image.size) > 0, "size %r" % (image.size,))
            leftovers = [f for f in os.listdir(site["pics"]) if not re.fullmatch(r".*\.jpg", f)]
            check(not leftovers, "files left behind: %r" % leftovers)
            logs = os.listdir(site["log"])
            check(logs, "no log written")
            with open(os.path.join(site["log"], logs[0]), encoding="latin-1") as log:
                text = log.read()
            check("Commencing Logging" in text and "Search SQL= " in text, "log lines missing")
        finally:
            if driver:
                driver.quit()
            server.terminate()
            server.wait(10)
    print("end-to-end search: ok")


main()
