#!/usr/bin/python3
"""End to end: lighttpd on 127.0.0.1 runs lumorafind as CGI over a catalogue
of generated pictures; headless Chromium picks keywords, submits, follows
Next, runs text searches with and without Match Case and checks that every
thumbnail loads; eight parallel requests for one missing thumbnail leave one
valid JPEG. Files whose names hold letters outside ASCII and the characters a
URL gives a meaning to are listed page by page: every link and thumbnail
Chromium resolves is served with the right bytes. Search texts of any length
get a page, never a server error.  Usage: e2e_search.py BUILD_DIR SOURCE_DIR"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from PIL import Image
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

build, source = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(source, "tools"))
import search_site  # noqa: E402

# Seconds a page, a request or a wait may take. A busy machine serves the
# sanitizer build's pages slowly; every wait ends as soon as it is met.
PATIENCE = 120
# What each kind of page holds once it is there.
KEYWORD_FORM = (By.CSS_SELECTOR, "select[name=Keywords]")
TEXT_FORM = (By.NAME, "searchtext")
RESULTS = (By.TAG_NAME, "b")


# Names as they are on disk (UTF-8): letters of several languages, the euro
# sign, an apostrophe, blanks and the characters '#', '%' and '+'.
NAMED_FOLDER = "Café Über Ørsted €#%+'s"
NAMED_FILES = [
    (NAMED_FOLDER, "élan 2055.jpg"),
    (NAMED_FOLDER, "Müller's Øre.jpg"),
    (NAMED_FOLDER, "Straße €5 #1 100% a+b.jpg"),
    (NAMED_FOLDER, "notes ß ü.txt"),
    ("", "Ørsted #2 + 50%.jpg"),
    ("", "café €.doc"),
]


def make_named_files(pics):
    os.makedirs(os.path.join(pics, NAMED_FOLDER), exist_ok=True)
    for i, (folder, name) in enumerate(NAMED_FILES):
        path = os.path.join(pics, folder, name)
        if name.endswith(".jpg"):
            subprocess.run(["convert", "-size", "%dx%d" % (300 + 20 * i, 200), "gradient:teal-white",
                            "-quality", "85", path], check=True)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write("text of %s\n" % name)


def fetch(url, data=None):
    return search_site.fetch(url, data, PATIENCE)


def check_every_link_and_thumbnail(driver, site):
    """Walks the list of all files page by page in Chromium; every hit link
    and thumbnail address, as Chromium resolved it, is fetched from lighttpd
    and compared with the file it names."""
    pics, www = site["pics"], site["www"]
    with open(os.path.join(www, "defthumb.jpg"), "rb") as f:
        default_thumb = f.read()
    expected = set()
    for folder, _, files in os.walk(pics):
        for name in files:
            if not name.endswith("_thb.jpg"):
                expected.add(os.path.join(folder, name))
    first = site["url"] + "?postaction=search&searchtype=allfiles&thumbstyle=1&maxhits=25"
    load(driver, lambda: driver.get(first), RESULTS)
    linked, pages = set(), 0
    while True:
        pages += 1
        count, broken = images_loaded(driver)
        check(count and not broken, "page %d: %d thumbnails, broken %r" % (pages, count, broken))
        hrefs = [a.get_attribute("href") for a in driver.find_elements(By.CSS_SELECTOR, "table a")]
        hrefs = [h for h in hrefs if "/cgi-bin/" not in h]
        sources = [i.get_attribute("src") for i in driver.find_elements(By.CSS_SELECTOR, "img.thumbnail")]
        check(hrefs and sources, "page %d has no hits" % pages)
        for href in hrefs:
            path = urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(href).path).decode("utf-8")
            check(path in expected, "link to a file that is not in the folder: %r" % href)
            status, body = fetch(href)
            check(status == 200, "%d for %s" % (status, href))
            with open(path, "rb") as f:
                check(body == f.read(), "wrong bytes for %s" % href)
            linked.add(path)
        for src in sources:
            path = urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(src).path).decode("utf-8")
            status, body = fetch(src)
            check(status == 200, "%d for thumbnail %s" % (status, src))
            if path == "/defthumb.jpg":
                check(body == default_thumb, "wrong default thumbnail")
                continue
            check(path.endswith("_thb.jpg") and path[:-len("_thb.jpg")] + ".jpg" in expected,
                  "thumbnail beside no picture: %r" % src)
            with open(path, "rb") as f:
                check(body == f.read(), "wrong bytes for thumbnail %s" % src)
        following = driver.find_elements(By.PARTIAL_LINK_TEXT, "Next 25 Hits")
        if not following:
            break
        load(driver, following[0].click, RESULTS)
    check(linked == expected, "files never linked: %r" % sorted(expected - linked))
    check(pages >= 2, "only %d pages" % pages)
    # Every name the engine wrote (thumbnails beside the sources) is UTF-8.
    for folder, _, files in os.walk(os.fsencode(pics)):
        for name in files:
            try:
                name.decode("utf-8")
            except UnicodeDecodeError:
                raise AssertionError("a name that is not UTF-8: %r" % os.path.join(folder, name))
    for folder, name in NAMED_FILES:
        if name.endswith(".jpg"):
            thumb = os.path.join(pics, folder, name[:-4] + "_thb.jpg")
            check(os.path.exists(thumb), "no thumbnail beside %s" % name)


def check_search_texts(driver, site):
    """Texts of 0 to 10,000 characters, in both fields, with and without
    match case: a page with hits or the text page's warning, never a 5xx."""
    url = site["url"]
    field = load(driver, lambda: driver.get(url + "?mode=description"), TEXT_FORM)
    check(field.get_attribute("maxlength") == "250", "maxlength %r" % field.get_attribute("maxlength"))
    field.send_keys("e" * 300)
    check(len(field.get_attribute("value")) == 250, "the field took more than 250 characters")
    load(driver, driver.find_element(By.NAME, "submit").click, RESULTS)
    check("Image Hits" in driver.title, driver.title)
    cases = [(length, searchfield, matchcase) for length in (0, 1, 250, 251, 1000, 10000)
             for searchfield in ("Description", "Filename") for matchcase in (None, "TRUE")]

    def ask(case):
        length, searchfield, matchcase = case
        form = {"postaction": "searchdescription", "searchfield": searchfield,
                "searchtext": ("red " + "e" * length)[:length]}
        if matchcase:
            form["matchcase"] = matchcase
        return fetch(url, form)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(ask, cases))
    for (length, searchfield, matchcase), (status, body) in zip(cases, answers):
        what = "%d characters, %s, match case %s" % (length, searchfield, matchcase)
        page = body.decode("latin-1")
        check(status == 200, "%s: status %d" % (what, status))
        if length == 0:
            check("You have not entered any text to search on!" in page, what)
        elif length > 250:
            check("Your search text is too long" in page, what)
        else:
            check("Image Hits" in page, what)
        if length == 1 and searchfield == "Description" and not matchcase:
            check("Your search returned" in page and "failed" not in page, what)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def load(driver, action, marker):
    """Runs action (a get, or a click that submits a form or follows a link),
    waits until the browser has left the page it was on and the next page has
    loaded with its images, and returns that page's marker element (marker is
    a (By, value) pair). A click returns before the browser leaves the page,
    so anything read too soon comes from the old page or fails as stale:
    elements found before the call must be found again."""
    old = driver.find_element(By.TAG_NAME, "html")
    action()
    wait = WebDriverWait(driver, PATIENCE)
    wait.until(left(old))
    wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
    return wait.until(expected_conditions.presence_of_element_located(marker))


def left(element):
    """True once element belongs to a page the browser has left. Besides the
    stale-element error, ChromeDriver may answer that the node does not
    belong to the document, which staleness_of does not take as stale."""
    def gone(_):
        try:
            element.is_enabled()
            return False
        except WebDriverException:
            return True
    return gone


def images_loaded(driver):
    images = driver.find_elements(By.CSS_SELECTOR, "img.thumbnail")
    widths = [driver.execute_script("return arguments[0].complete ? arguments[0].naturalWidth : -1", i)
              for i in images]
    return len(images), [w for w in widths if not w or w <= 0]


def hits_text(driver):
    return " ".join(driver.find_element(By.TAG_NAME, "b").text.split())


def main():
    with tempfile.TemporaryDirectory(prefix="lumora_e2e_") as root:
        # The site runs the installed tree, as a web server would.
        installed = search_site.installed_tree(build, os.path.join(root, "installed"))
        site = search_site.build_site(build, root, pictures=36, prepare=make_named_files, installed=installed)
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
            driver.set_page_load_timeout(PATIENCE)

            # Keyword search: any of "red" and "sunset", 10 per page.
            keywords = Select(load(driver, lambda: driver.get(url), KEYWORD_FORM))
            keywords.select_by_visible_text("red")
            keywords.select_by_visible_text("sunset")
            driver.find_element(By.CSS_SELECTOR, "input[name=searchtype][value=anyselect]").click()
            Select(driver.find_element(By.NAME, "maxhits")).select_by_visible_text("10")
            load(driver, driver.find_element(By.NAME, "submit").click, RESULTS)
            text = hits_text(driver)
            check("Your search returned 11 hits. Displaying images 1 to 10." in text, text)
            count, broken = images_loaded(driver)
            check(count == 10 and not broken, "thumbnails: %d shown, broken %r" % (count, broken))
            load(driver, driver.find_element(By.PARTIAL_LINK_TEXT, "Next 10 Hits").click, RESULTS)
            text = hits_text(driver)
            check("Displaying images 11 to 11." in text, text)
            count, broken = images_loaded(driver)
            check(count == 1 and not broken, "page 2 thumbnails: %d, broken %r" % (count, broken))
            check(driver.find_elements(By.PARTIAL_LINK_TEXT, "Previous 10 Hits"), "no Previous link")

            # Text search, with and without Match Case.
            def text_search(words, match_case):
                load(driver, lambda: driver.get(url + "?mode=description"), TEXT_FORM).send_keys(words)
                if match_case:
                    driver.find_element(By.NAME, "matchcase").click()
                load(driver, driver.find_element(By.NAME, "submit").click, RESULTS)
                return hits_text(driver)

            text = text_search("SUNSET", False)
            check("Your search returned 6 hits." in text, text)
            check(not images_loaded(driver)[1], "broken thumbnails in the text search")
            text = text_search("SUNSET", True)
            check("Your search failed to return any hits." in text, text)
            text = text_search("sunset", True)
            check("Your search returned 6 hits." in text, text)

            check_every_link_and_thumbnail(driver, site)
            check_search_texts(driver, site)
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

            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda _: fetch(url + "?" + query), range(8)))
            for status, body in answers:
                page = body.decode("latin-1")
                check(status == 200, "status %d: %s" % (status, page[-800:]))
                check("Your search returned 1 hits." in page, page[-800:])
            with Image.open(thumb) as image:
                check(image.format == "JPEG", "not a JPEG: %s" % image.format)
                image.load()
                check(max(image.size) <= 120 and min(image.size) > 0, "size %r" % (image.size,))
            named = {name for folder, name in NAMED_FILES if not folder} | {NAMED_FOLDER}
            leftovers = [f for f in os.listdir(site["pics"]) if not re.fullmatch(r".*\.jpg", f) and f not in named]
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
