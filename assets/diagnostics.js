(function(){
var report=document.getElementById('report').textContent;
var said=document.getElementById('copied');
document.getElementById('copy').addEventListener('click',function(){
function fallback(){var area=document.createElement('textarea');area.value=report;
document.body.appendChild(area);area.select();
var done=false;try{done=document.execCommand('copy')}catch(e){}
area.remove();said.textContent=done?'Copied.':'Select the report below and copy it.'}
if(navigator.clipboard&&navigator.clipboard.writeText){
navigator.clipboard.writeText(report).then(function(){said.textContent='Copied.'},
fallback)}else{fallback()}
});
})();
