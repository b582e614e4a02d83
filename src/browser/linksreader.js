// The links reader given to each document before its own scripts (linksscript.h says
// how); the prefix of its console lines is filled in by the program.
(function () {
  'use strict';
  var prefix = '%1';
  var apply = Reflect.apply, own = Object.getOwnPropertyDescriptor;
  var withoutPrototype = Object.setPrototypeOf, stringify = JSON.stringify;
  var log = console.log, logger = console;
  var listen = EventTarget.prototype.addEventListener;
  var Observer = MutationObserver, observe = Observer.prototype.observe;
  var disconnect = Observer.prototype.disconnect;
  var linksOf = own(Document.prototype, 'links').get;
  var addressOf = own(Document.prototype, 'URL').get;
  var countOf = own(HTMLCollection.prototype, 'length').get;
  var item = HTMLCollection.prototype.item;
  var localNameOf = own(Element.prototype, 'localName').get;
  var idOf = own(Element.prototype, 'id').get;
  var textOf = own(HTMLElement.prototype, 'innerText').get;
  var anchorHrefOf = own(HTMLAnchorElement.prototype, 'href').get;
  var areaHrefOf = own(HTMLAreaElement.prototype, 'href').get;
  var attribute = Element.prototype.getAttribute;
  var doc = document, win = window;
  function text(v) { return typeof v === 'string' ? v : ''; }
  // Without prototypes, nothing a page puts on Array.prototype (a setter, a toJSON)
  // reaches the rows.
  function bare(list) { withoutPrototype(list, null); return list; }
  function read() {
    var links = apply(linksOf, doc, []), count = apply(countOf, links, []), rows = bare([]);
    for (var i = 0; i < count; ++i) {
      var a = apply(item, links, [i]);
      var hrefOf = apply(localNameOf, a, []) === 'area' ? areaHrefOf : anchorHrefOf;
      rows[i] = bare([text(apply(idOf, a, [])), text(apply(textOf, a, [])),
                      text(apply(hrefOf, a, [])), text(apply(attribute, a, ['class']))]);
    }
    return bare([apply(addressOf, doc, []), rows]);
  }
  function send(line) { apply(log, logger, [prefix + line]); }
  apply(listen, win, ['load', function () {
    send(stringify(read()));
    var observer = new Observer(function () {
      apply(disconnect, observer, []);
      send('changed');
    });
    apply(observe, observer, [doc, { __proto__: null, childList: true, subtree: true,
                                     attributes: true, characterData: true }]);
  }, true]);
})();
